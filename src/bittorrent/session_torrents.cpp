// Snapshots of the torrents, the per-torrent commands, removal and the queue.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>
#include <numeric>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <boost/asio/post.hpp>

#include "bittorrent/detail/in_parallel.hpp"
#include "bittorrent/detail/service.hpp"
#include "bittorrent/engine_options.hpp"
#include "bittorrent/v2.hpp"
#include "bittorrent/webseed_peer.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "swarmkeep/base/freed_memory.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/session/readd.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace bittorrent::session {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
namespace db = core::database;

namespace {

LocalDateTime local_date_time(std::chrono::sys_seconds instant) {
    const std::time_t t = std::chrono::system_clock::to_time_t(instant);
    std::tm tm{};
    localtime_r(&t, &tm);
    return LocalDateTime{.instant = instant, .utc_offset = std::chrono::seconds(tm.tm_gmtoff)};
}

std::chrono::sys_seconds now_seconds() {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The state of a torrent the queue holds back: a paused one waits for its slot.
TorrentStatus held_back(TorrentStatus state) {
    switch (state) {
    case TorrentStatus::DownloadingPaused:
        return TorrentStatus::DownloadingQueued;
    case TorrentStatus::UploadingPaused:
        return TorrentStatus::UploadingQueued;
    default:
        return state;
    }
}

TorrentStatus status_of(const TorrentStats& stats) {
    switch (stats.state) {
    case TorrentStats::State::initializing:
        return TorrentStatus::CheckingFiles;
    case TorrentStats::State::live:
        if (!stats.has_metadata) {
            return TorrentStatus::DownloadingMetadata;
        }
        return stats.finished ? TorrentStatus::Uploading : TorrentStatus::Downloading;
    case TorrentStats::State::paused:
        return stats.finished ? TorrentStatus::UploadingPaused : TorrentStatus::DownloadingPaused;
    case TorrentStats::State::error:
        return TorrentStatus::Error;
    }
    return TorrentStatus::Error;
}

// What a live torrent shows beyond its byte counts: speeds, connected peers,
// seeds and availability, read from its live state.
struct LiveView {
    bool present = false;
    // The sampler's figures for this torrent.
    TransferRates rates;
    std::uint64_t connected = 0;
    std::optional<std::uint64_t> seeds;  // none without a piece count
    float availability = -1.0F;
};

// A web seed whose server has not answered its last request is no connected
// peer, nor a seed (the Peers tab leaves it out likewise).
LiveView live_view(const swarmkeep::TorrentHandle& torrent, const RateSampler& sampler,
                   const webseed::SeedBoard* seed_board) {
    LiveView out;
    const auto live = torrent.live();
    if (!live) {
        return out;
    }
    out.present = true;
    out.rates = sampler.rates(torrent.info_hash());
    out.connected = live->live_peers;
    const auto meta = torrent.metadata();
    const std::uint64_t pieces = meta ? meta->lengths().total_pieces() : 0;
    const auto silent = seed_board ? seed_board->silent_seeds(torrent.info_hash()) : std::vector<std::string>{};
    if (pieces > 0 || !silent.empty()) {
        std::uint64_t seeds = 0;
        float sum = 0.0F;
        for (const auto& peer : torrent.peer_piece_counts()) {
            if (!silent.empty() && std::ranges::find(silent, peer.addr.to_string()) != silent.end()) {
                out.connected -= std::min<std::uint64_t>(out.connected, 1);
                continue;
            }
            if (pieces == 0) {
                continue;
            }
            if (peer.pieces >= pieces) {
                ++seeds;
            }
            sum += static_cast<float>(peer.pieces) / static_cast<float>(pieces);
        }
        if (pieces > 0) {
            out.seeds = seeds;
            out.availability = sum;
        }
    }
    return out;
}

}  // namespace

std::uint64_t rate_bytes_per_second(double mibps) {
    const double bps = mibps * 1024.0 * 1024.0;
    if (std::isnan(bps) || bps <= 0.0) {
        return 0;
    }
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (bps >= limit) {
        return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return static_cast<std::uint64_t>(bps);
}

std::optional<std::chrono::nanoseconds> estimated_time_left(std::uint64_t size, std::uint64_t downloaded,
                                                            double download_mibps) {
    return estimated_time_left_at(size, downloaded, rate_bytes_per_second(download_mibps));
}

std::optional<std::chrono::nanoseconds> estimated_time_left_at(std::uint64_t size, std::uint64_t downloaded,
                                                               std::uint64_t download_rate) {
    const auto bps = static_cast<double>(download_rate);
    if (size <= downloaded || !(bps > 1.0)) {
        return std::nullopt;
    }
    const double seconds = static_cast<double>(size - downloaded) / bps;
    const double nanos = seconds * 1e9;
    if (!(nanos < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
        return std::chrono::nanoseconds::max();
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::map<std::int32_t, std::string> Service::labels() const {
    std::map<std::int32_t, std::string> out;
    if (auto rows = db::list_labels(m_database)) {
        for (auto& label : *rows) {
            out.emplace(label.id, std::move(label.name));
        }
    }
    return out;
}

std::optional<std::int32_t> Service::label_id_by_name(std::string_view name) const {
    auto rows = db::list_labels(m_database);
    if (!rows) {
        return std::nullopt;
    }
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& label : *rows) {
        if (label.name.size() == name.size() &&
            std::ranges::equal(label.name, name, [&](char a, char b) { return lower(a) == lower(b); })) {
            return label.id;
        }
    }
    return std::nullopt;
}

swarmkeep::TorrentHandle Service::find_torrent(std::string_view info_hash) const {
    // Only the 40-digit form names a torrent: a decimal engine id would pick
    // whichever torrent happens to hold that number in this engine session.
    if (!is_info_hash_text(info_hash)) {
        return {};
    }
    auto hash = swarmkeep_bencode::Id20::from_hex(info_hash);
    if (!hash) {
        return {};
    }
    return engine()->get(*hash);
}

EngineStats Service::engine_stats() const {
    const auto engine = this->engine();
    const auto listening = engine->listen_addr();
    return EngineStats{engine->stats_snapshot(), m_rate_sampler->total(), engine->dht_node_count(),
                       listening ? std::optional<std::uint16_t>(listening->port()) : std::nullopt};
}

void Service::sample_rates(RatePass& pass) const {
    const auto engine = this->engine();
    pass.samples.clear();
    // Only a live state moves bytes; a paused, checking or failed torrent, and a
    // seed waiting for its first peer, is left out and so shows no rate.
    const auto sample = [&pass](const swarmkeep::TorrentHandle& torrent, const swarmkeep::MovedTorrent* moved) {
        const auto live = torrent ? torrent.live() : std::nullopt;
        if (!live) {
            return;
        }
        RateSample s{torrent.info_hash(),  live->serial,   live->received_bytes,
                     live->uploaded_bytes, live->finished, std::nullopt};
        if (moved != nullptr && moved->serial == live->serial) {
            s.before = RateCounters{moved->received_before, moved->uploaded_before};
        }
        pass.samples.push_back(s);
    };
    engine->take_moved(pass.moved);
    for (const auto& moved : pass.moved) {
        sample(engine->get(moved.id), &moved);
    }
    // The tracked ones that did not move: still live (their rates fall as the
    // window passes), or gone.
    m_rate_sampler->tracked(pass.tracked);
    const auto moved_count = static_cast<std::ptrdiff_t>(pass.samples.size());
    std::ranges::sort(pass.samples.begin(), pass.samples.end(), {}, &RateSample::info_hash);
    for (const auto& hash : pass.tracked) {
        if (!std::ranges::binary_search(pass.samples.begin(), pass.samples.begin() + moved_count, hash, {},
                                        &RateSample::info_hash)) {
            sample(engine->get(hash), nullptr);
        }
    }
    m_rate_sampler->record(pass.samples, std::chrono::steady_clock::now());
    // A handle held keeps a removed torrent's objects alive.
    pass.moved.clear();
}

bool Service::contains(std::string_view info_hash) const {
    if (find_torrent(info_hash)) {
        return true;
    }
    {
        const std::lock_guard lock(m_readds->lock);
        if (m_readds->map.contains(std::string(info_hash))) {
            return true;
        }
    }
    const std::lock_guard lock(m_pending->lock);
    return m_pending->map.contains(std::string(info_hash));
}

namespace {

// The v1 and v2 identities of a torrent with metadata, as the record caches them;
// none without metadata.
std::optional<RecordIds> identities_of(const swarmkeep::TorrentHandle& torrent) {
    const auto meta = torrent.metadata();
    if (!meta) {
        return std::nullopt;
    }
    // Worked out once by the engine (a waiting seed's metadata holds no info bytes).
    const auto& hashes = meta->info_hashes();
    RecordIds ids;
    if (hashes.v1) {
        ids.v1 = *hashes.v1;
        ids.has_v1 = true;
    }
    if (hashes.v2) {
        ids.v2 = *hashes.v2;
        ids.has_v2 = true;
    }
    return ids;
}

// What one torrent of the engine shows, read before any of the service's locks.
// Everything a row needs of the torrent is read here, in one visit: in a large
// collection a second visit finds its objects out of the cache again.
struct EngineLook {
    swarmkeep::TorrentHandle torrent;
    std::string hash;
    std::string name;
    std::string save_path;
    TorrentStats stats;
    LiveView view;
    std::pair<std::uint64_t, std::uint64_t> tracker_peers;  // seeders, leechers
};

// The upload total the record would hold once the counter is folded in.
std::int64_t folded_upload(const TorrentRecord& record, std::uint64_t engine_counter) {
    const std::uint64_t seen = engine_counter < record.engine_uploaded_seen ? 0 : record.engine_uploaded_seen;
    return record.uploaded_bytes + static_cast<std::int64_t>(engine_counter - seen);
}

std::string label_text(const std::map<std::int32_t, std::string>& labels, const std::optional<std::int32_t>& id) {
    if (!id) {
        return std::string();
    }
    const auto it = labels.find(*id);
    return it == labels.end() ? std::string() : it->second;
}

// What a row needs of the engine's torrent, read once.
EngineLook look_at(const swarmkeep::session::Session& engine, const RateSampler& sampler,
                   const webseed::SeedBoard* seed_board, swarmkeep::TorrentHandle torrent) {
    EngineLook look;
    look.hash = info_hash_text(torrent);
    look.name = torrent_name(torrent);
    look.save_path = torrent.output_folder().string();
    look.stats = torrent_stats(torrent);
    if (look.stats.state == TorrentStats::State::live) {
        look.view = live_view(torrent, sampler, seed_board);
    }
    if (look.stats.state != TorrentStats::State::paused) {
        const auto counts = engine.tracker_swarm_counts(torrent.info_hash());
        look.tracker_peers = {counts.seeders, counts.leechers};
    }
    look.torrent = std::move(torrent);
    return look;
}

// The row of an engine torrent; the look and the record are the caller's own
// copies, and their texts move into the row.
TorrentSummary engine_row(EngineLook& look, TorrentRecord& record, const std::map<std::int32_t, std::string>& labels,
                          std::chrono::sys_seconds now, bool queued) {
    const TorrentStats& stats = look.stats;
    TorrentSummary row;
    row.info_hash = std::move(look.hash);
    const std::int64_t uploaded = folded_upload(record, stats.uploaded_bytes);
    row.state = status_of(stats);
    row.paused = stats.state == TorrentStats::State::paused;
    if (row.paused && queued) {
        // Stopped by the queue, not by anyone: it starts on its own once a slot frees.
        row.state = stats.finished ? TorrentStatus::UploadingQueued : TorrentStatus::DownloadingQueued;
        row.paused = false;
    }
    row.size = stats.total_bytes;
    row.downloaded = std::min(stats.progress_bytes, stats.total_bytes);
    row.remaining = row.size - row.downloaded;
    row.progress = row.size == 0 ? 0.0F : static_cast<float>(row.downloaded) / static_cast<float>(row.size);
    row.ratio = row.downloaded == 0
                    ? 0.0F
                    : static_cast<float>(static_cast<double>(uploaded) / static_cast<double>(row.downloaded));
    if (const auto ids = record.ids ? record.ids : identities_of(look.torrent)) {
        row.infohash_v1 = ids->v1_text();
        row.infohash_v2 = ids->v2_text();
    }
    row.save_path = std::move(look.save_path);
    if (look.view.present) {
        // A seed downloads nothing, whatever its last blocks did.
        const bool downloading =
            row.state == TorrentStatus::Downloading || row.state == TorrentStatus::DownloadingMetadata;
        row.download_rate = downloading ? look.view.rates.download : 0;
        row.upload_rate = look.view.rates.upload;
        row.eta = estimated_time_left_at(row.size, row.downloaded, row.download_rate);
        row.seeds = look.view.seeds.value_or(0);
        row.availability = look.view.availability;
        row.peers = look.view.connected > row.seeds ? look.view.connected - row.seeds : 0;
    }
    row.seeds_total = std::max(row.seeds, look.tracker_peers.first);
    row.peers_total = std::max(row.peers, look.tracker_peers.second);
    row.label_id = record.label_id;
    row.label = label_text(labels, record.label_id);
    row.name = record.display_name ? std::move(*record.display_name) : std::move(look.name);
    row.error = stats.error.value_or("");
    row.uploaded = static_cast<std::uint64_t>(std::max<std::int64_t>(uploaded, 0));
    row.queue_position = record.queue_position;
    row.added_on = local_date_time(record.added_on);
    if (record.completed_on) {
        row.completed_on = local_date_time(*record.completed_on);
    } else if (stats.finished) {
        // Finished since the watcher last looked; it stores this moment.
        row.completed_on = local_date_time(now);
    }
    return row;
}

}  // namespace

void keep_records(Records& records, const core::DatabaseHandle& database, const std::vector<WatchedTorrent>& torrents) {
    std::vector<std::pair<std::string, std::int64_t>> uploads;
    std::vector<std::string> completed;
    std::vector<std::pair<std::string, swarmkeep::TorrentHandle>> unidentified;
    const auto now = now_seconds();
    {
        const std::lock_guard lock(records.lock);
        for (const auto& [torrent, hash, stats] : torrents) {
            auto [it, inserted] = records.map.try_emplace(hash);
            TorrentRecord& record = it->second;
            if (inserted) {
                record.added_on = now;
                record.queue_position = static_cast<std::int64_t>(records.map.size() - 1);
                record.made_by_watcher = true;
                ++records.queue_changes;
            }
            records.upload_folds += fold_uploaded(record, stats.uploaded_bytes) ? 1 : 0;
            if (record.uploaded_bytes - record.uploaded_bytes_stored >= 1048576) {
                record.uploaded_bytes_stored = record.uploaded_bytes;
                uploads.emplace_back(hash, record.uploaded_bytes);
            }
            if (stats.finished && !record.completed_on) {
                record.completed_on = now;
                ++records.changes;
                completed.push_back(hash);
            }
            if (!record.ids && stats.has_metadata) {
                unidentified.emplace_back(hash, torrent);
            }
        }
    }
    // Hashing the info dictionaries happens outside the lock.
    std::vector<std::pair<std::string, RecordIds>> found;
    for (const auto& [hash, torrent] : unidentified) {
        // A torrent whose metadata went in between stays unidentified, as before.
        found.emplace_back(hash, identities_of(torrent).value_or(RecordIds{}));
    }
    if (!found.empty()) {
        const std::lock_guard lock(records.lock);
        for (auto& [hash, ids] : found) {
            if (auto it = records.map.find(hash); it != records.map.end() && !it->second.ids) {
                it->second.ids = ids;
                ++records.changes;
            }
        }
    }
    if (!completed.empty()) {
        core::log_write_failure("torrent completion times", db::set_completed_on(database, completed));
    }
    if (!uploads.empty()) {
        core::log_write_failure("torrent uploaded bytes", db::store_uploaded_bytes(database, uploads));
    }
}

namespace {

// Whether the label text a row shows is the one the labels give its id now.
bool label_matches(const std::map<std::int32_t, std::string>& labels, const std::optional<std::int32_t>& id,
                   const std::string& shown) {
    if (!id) {
        return shown.empty();
    }
    const auto it = labels.find(*id);
    return it == labels.end() ? shown.empty() : it->second == shown;
}

// Whether a row built from an earlier copy of the record shows what the record
// and the labels give now. The engine's side is the status version's.
bool row_holds_record(const RowCache::Entry& entry, const TorrentRecord& record,
                      const std::map<std::int32_t, std::string>& labels) {
    const TorrentSummary& row = *entry.row;
    if (row.label_id != record.label_id || row.queue_position != record.queue_position ||
        row.added_on.instant != record.added_on || !label_matches(labels, record.label_id, row.label)) {
        return false;
    }
    if (record.completed_on.has_value() != row.completed_on.has_value() ||
        (record.completed_on && row.completed_on->instant != *record.completed_on)) {
        return false;
    }
    if (record.display_name.has_value() != entry.named_by_record ||
        (record.display_name && row.name != *record.display_name)) {
        return false;
    }
    if (record.ids.has_value() != entry.ids_from_record ||
        (record.ids && (row.infohash_v1 != record.ids->v1_text() || row.infohash_v2 != record.ids->v2_text()))) {
        return false;
    }
    return folded_upload(record, entry.engine_uploaded) == entry.uploaded;
}

}  // namespace

TorrentList Service::shared_torrents(const std::map<std::int32_t, std::string>& labels) const {
    using Entry = RowCache::Entry;
    const auto engine = this->engine();
    // Read before anything else of the torrents, so that a change in between is seen next time.
    const std::uint64_t status_version = engine->status_version();
    const auto now = now_seconds();
    RowCache& cache = *m_row_cache;
    const std::lock_guard cache_lock(cache.lock);

    // Quiet: no torrent came, went or moved its status version since the last
    // listing, which saw these labels. Its entries are then the engine's torrents
    // still, and only its rows that are not reusable need a look at the engine.
    // The queue's marks, copied only when they changed.
    bool same_queued = false;
    {
        const std::lock_guard lock(m_queue_paused->lock);
        same_queued = cache.queued_changes == m_queue_paused->changes;
        if (!same_queued) {
            cache.queued = std::make_shared<const std::unordered_set<std::string>>(m_queue_paused->set);
            cache.queued_changes = m_queue_paused->changes;
        }
    }
    const auto queued = cache.queued;
    const auto is_queued = [&](const TorrentSummary& row) {
        return row.state == TorrentStatus::DownloadingQueued || row.state == TorrentStatus::UploadingQueued;
    };
    const bool quiet = cache.last && !cache.engine.owner_before(engine) && !engine.owner_before(cache.engine) &&
                       status_version == cache.status_version && labels == cache.labels && same_queued;
    std::vector<std::pair<swarmkeep::TorrentId, swarmkeep::TorrentHandle>> listed;
    // The entries in the listing's order. The engine lists by id, so one merge finds
    // every torrent's entry; the torrents no longer listed leave with theirs.
    std::vector<Entry> entries;
    bool same_torrents = true;
    if (!quiet) {
        listed = engine->torrents();
        same_torrents =
            std::ranges::equal(cache.entries, listed, {}, &Entry::id, [](const auto& item) { return item.first; });
    }
    if (same_torrents) {
        entries = std::move(cache.entries);
    } else {
        entries.resize(listed.size());
        std::size_t j = 0;
        for (std::size_t k = 0; k < listed.size(); ++k) {
            const auto id = listed[k].first;
            while (j < cache.entries.size() && cache.entries[j].id < id) {
                ++j;
            }
            if (j < cache.entries.size() && cache.entries[j].id == id) {
                entries[k] = std::move(cache.entries[j++]);
            } else {
                entries[k].id = id;
            }
        }
    }
    cache.entries.clear();
    // A quiet listing finds its torrents by id: it lists none.
    const auto torrent_at = [&](std::size_t k) { return quiet ? engine->get(entries[k].id) : listed[k].second; };

    // The torrents a re-add has claimed, with the rows they had when it began.
    std::vector<TorrentSummary> readding;
    {
        const std::lock_guard lock(m_readds->lock);
        for (const auto& [hash, readd] : m_readds->map) {
            if (readd.row) {
                readding.push_back(*readd.row);
            }
        }
    }
    const std::size_t n = entries.size();
    // What the rows to build need: the records copied under the lock, and nothing
    // changed: the watcher keeps the records (see keep_records).
    std::vector<std::size_t> moved;
    std::vector<std::uint64_t> moved_versions;  // read before the look (a quiet listing reads them then)
    std::vector<std::string> moved_hashes;
    std::vector<std::pair<TorrentRecord, bool>> moved_records;  // with whether it is stored
    std::map<std::string, PendingMagnet> pending;
    std::map<std::string, TorrentRecord> pending_records;
    std::map<std::string, TorrentRecord> readding_records;
    // Whether the entries that are not reusable are still those of the last listing.
    bool same_moving = false;
    std::uint64_t record_generation = 0;
    {
        const std::lock_guard records_lock(m_records->lock);
        const auto& map = m_records->map;
        const std::uint64_t erasures = m_records->erasures;
        record_generation = m_records->generation();
        if (quiet && record_generation == cache.record_generation) {
            // Every record is as the last listing's checks found it, and so is every
            // reusable row: only the others move.
            moved = cache.moving;
            same_moving = true;
        } else {
            // Per torrent: 0 its row stays; 1 its engine side may have moved (or the
            // row is new, or moves on its own); 2 its record or label did.
            std::vector<std::uint8_t> rebuild(n, 0);
            std::vector<std::uint64_t> versions(quiet ? 0 : n);
            // Nothing writes while the lock is held, so the checks go side by side. A
            // still torrent whose version stayed shows what it showed; the version is
            // read before anything else of the torrent, so that a change in between is
            // seen next time. In a quiet listing no version moved.
            detail::in_parallel(
                n,
                [&](std::size_t k) {
                    Entry& e = entries[k];
                    if (!quiet) {
                        versions[k] = listed[k].second.status_version();
                    }
                    if (!e.row || !e.reusable || (!quiet && e.version != versions[k])) {
                        rebuild[k] = 1;
                        return;
                    }
                    if (e.record == nullptr || e.record_erasures != erasures) {
                        const auto it = map.find(e.row->info_hash);
                        e.record = it == map.end() ? nullptr : &it->second;
                        e.record_erasures = erasures;
                    }
                    if (e.record == nullptr || !row_holds_record(e, *e.record, labels) ||
                        is_queued(*e.row) != queued->contains(e.row->info_hash)) {
                        rebuild[k] = 2;
                    }
                },
                1500, 8);
            for (std::size_t k = 0; k < n; ++k) {
                if (rebuild[k] != 0) {
                    moved.push_back(k);
                    // A quiet torrent's row is of its hash already.
                    moved_hashes.push_back(rebuild[k] == 1 && !quiet ? info_hash_text(listed[k].second)
                                                                     : entries[k].row->info_hash);
                    moved_versions.push_back(quiet ? 0 : versions[k]);
                }
            }
        }
        if (same_moving) {
            for (const std::size_t k : moved) {
                moved_hashes.push_back(entries[k].row->info_hash);
            }
            moved_versions.resize(moved.size());
        }
        std::int64_t next_position = static_cast<std::int64_t>(map.size());
        for (std::size_t i = 0; i < moved.size(); ++i) {
            const std::size_t k = moved[i];
            const std::string& hash = moved_hashes[i];
            // The row to build is the torrent's of this hash: so is the record looked up now.
            entries[k].record = nullptr;
            if (auto it = map.find(hash); it != map.end()) {
                moved_records.emplace_back(it->second, true);
                entries[k].record = &it->second;
                entries[k].record_erasures = erasures;
            } else {
                TorrentRecord fresh;
                fresh.added_on = now;
                fresh.queue_position = next_position++;
                moved_records.emplace_back(std::move(fresh), false);
            }
        }
        for (const auto& row : readding) {
            if (auto it = map.find(row.info_hash); it != map.end()) {
                readding_records.emplace(row.info_hash, it->second);
            }
        }
        const std::lock_guard pending_lock(m_pending->lock);
        for (const auto& [hash, entry] : m_pending->map) {
            pending.emplace(hash, entry);
            if (auto it = map.find(hash); it != map.end()) {
                pending_records.emplace(hash, it->second);
            }
        }
    }
    // The rows to build look at their torrents now: the versions were read before,
    // so whatever changes from here on shows next time. The looks wait on memory far
    // more than they compute, and threads wait side by side; the looks and the
    // records are this call's own copies, and their texts move into the rows.
    std::vector<TorrentSummary> built(moved.size());
    std::vector<std::uint8_t> gone(moved.size(), 0);
    detail::in_parallel(moved.size(), [&](std::size_t i) {
        const std::size_t k = moved[i];
        Entry& e = entries[k];
        auto torrent = torrent_at(k);
        if (!torrent) {
            // Removed since the status version was read: the next listing is not
            // quiet and lets its entry go; until then it shows what it showed.
            gone[i] = 1;
            e.reusable = false;
            return;
        }
        if (quiet) {
            moved_versions[i] = torrent.status_version();
        }
        EngineLook l = look_at(*engine, *m_rate_sampler, m_seed_board.get(), std::move(torrent));
        auto& [record, stored] = moved_records[i];
        e.version = moved_versions[i];
        // A row that shows the moment it is listed (no record yet, or finished
        // before the watcher stored when) changes every second.
        e.reusable = is_still(l.stats, l.view.present) && stored && l.hash == moved_hashes[i] &&
                     !(l.stats.finished && !record.completed_on);
        e.named_by_record = record.display_name.has_value();
        e.ids_from_record = record.ids.has_value();
        e.engine_uploaded = l.stats.uploaded_bytes;
        e.uploaded = folded_upload(record, l.stats.uploaded_bytes);
        const bool held = queued->contains(l.hash);
        built[i] = engine_row(l, record, labels, now, held);
    });
    // The entries a quiet listing looks at next.
    std::vector<std::size_t> moving;
    if (same_moving) {
        std::ranges::copy_if(moved, std::back_inserter(moving), [&](std::size_t k) { return !entries[k].reusable; });
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            if (!entries[k].reusable) {
                moving.push_back(k);
            }
        }
    }
    cache.moving = std::move(moving);
    cache.engine = engine;
    cache.status_version = status_version;
    cache.record_generation = record_generation;
    if (!quiet) {
        cache.labels = labels;
    }
    bool changed = !same_torrents || !cache.last;
    for (std::size_t i = 0; i < moved.size(); ++i) {
        Entry& e = entries[moved[i]];
        // The same row keeps its number: a live torrent with nothing moving keeps it too.
        if (gone[i] != 0 || (e.row && *e.row == built[i])) {
            continue;
        }
        built[i].revision.value = ++cache.revisions;
        e.row = std::make_shared<const TorrentSummary>(std::move(built[i]));
        changed = true;
    }

    std::vector<SharedTorrentSummary> others;
    std::set<std::string> seen;
    if (!pending.empty() || !readding.empty()) {
        for (const auto& e : entries) {
            seen.insert(e.row->info_hash);
        }
    }
    // Out of the engine for the moment: the row it had, checking (every re-add
    // checks the data it adds back), with nothing transferred meanwhile, and its
    // record's label, name and place, which may change meanwhile. These rows and
    // the waiting magnets' are few and made anew, without a revision.
    for (auto& row : readding) {
        if (!seen.insert(row.info_hash).second) {
            continue;
        }
        row.state = TorrentStatus::CheckingFiles;
        row.download_rate = row.upload_rate = 0;
        row.eta.reset();
        row.peers = row.seeds = 0;
        row.availability = -1.0F;
        row.revision = {};
        if (const auto rec = readding_records.find(row.info_hash); rec != readding_records.end()) {
            const TorrentRecord& record = rec->second;
            row.label_id = record.label_id;
            row.label = label_text(labels, record.label_id);
            row.queue_position = record.queue_position;
            if (record.display_name) {
                row.name = *record.display_name;
            }
        }
        others.push_back(std::make_shared<const TorrentSummary>(std::move(row)));
    }
    if (!pending.empty()) {
        const std::string default_save_path = core::settings::save_folder_text(core::Configuration(m_database));
        for (const auto& [hash, entry] : pending) {
            if (seen.contains(hash)) {
                continue;
            }
            TorrentSummary row;
            row.info_hash = hash;
            const auto rec = pending_records.find(hash);
            const TorrentRecord* record = rec == pending_records.end() ? nullptr : &rec->second;
            row.name = record && record->display_name ? *record->display_name : entry.name;
            row.state = entry.resolve_task     ? TorrentStatus::DownloadingMetadata
                        : !entry.error.empty() ? TorrentStatus::Error
                                               : TorrentStatus::DownloadingPaused;
            row.paused = !entry.resolve_task;
            if (row.state == TorrentStatus::DownloadingPaused && queued->contains(hash)) {
                // Its fetch waits for a download slot.
                row.state = TorrentStatus::DownloadingQueued;
                row.paused = false;
            }
            row.save_path = entry.options.save_path.value_or(default_save_path);
            row.label_id = record ? record->label_id : std::nullopt;
            row.label = label_text(labels, row.label_id);
            row.queue_position = record ? record->queue_position : std::numeric_limits<std::int64_t>::max();
            row.added_on = local_date_time(record ? record->added_on : now);
            row.error = entry.error;
            others.push_back(std::make_shared<const TorrentSummary>(std::move(row)));
        }
    }
    // The last listing again while no row in it changed.
    if (!changed && others.empty() && !cache.had_others) {
        cache.entries = std::move(entries);
        return cache.last;
    }
    std::vector<SharedTorrentSummary> rows;
    rows.reserve(entries.size() + others.size());
    for (const auto& e : entries) {
        rows.push_back(e.row);
    }
    rows.insert(rows.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
    cache.entries = std::move(entries);
    cache.had_others = !others.empty();
    // Rows usually come in queue order already (the engine lists torrents in the
    // order they were added); then nothing moves.
    if (!std::ranges::is_sorted(rows, {}, [](const SharedTorrentSummary& r) { return r->queue_position; })) {
        std::ranges::stable_sort(rows, {}, [](const SharedTorrentSummary& r) { return r->queue_position; });
    }
    cache.last = std::make_shared<const std::vector<SharedTorrentSummary>>(std::move(rows));
    return cache.last;
}

std::vector<TorrentSummary> Service::torrents(const std::map<std::int32_t, std::string>& labels) const {
    const auto list = shared_torrents(labels);
    std::vector<TorrentSummary> rows(list->size());
    detail::in_parallel(
        list->size(), [&](std::size_t k) { rows[k] = *(*list)[k]; }, 2000, 8);
    return rows;
}

std::optional<TorrentSummary> Service::torrent(std::string_view info_hash) const {
    // An engine torrent with a record is built alone: building the whole list to
    // find one row cost every single-torrent request tens of milliseconds in a
    // large collection. A torrent the watcher has not recorded yet takes its queue
    // position from its place among the others, and a waiting magnet its row from
    // the list's own code, so those two go through the list.
    if (auto torrent = find_torrent(info_hash)) {
        const auto engine = this->engine();
        EngineLook look = look_at(*engine, *m_rate_sampler, m_seed_board.get(), std::move(torrent));
        std::optional<TorrentRecord> record;
        {
            const std::lock_guard lock(m_records->lock);
            if (auto it = m_records->map.find(look.hash); it != m_records->map.end()) {
                record = it->second;
            }
        }
        if (record && look.hash == info_hash) {
            bool queued = false;
            {
                const std::lock_guard lock(m_queue_paused->lock);
                queued = m_queue_paused->set.contains(look.hash);
            }
            return engine_row(look, *record, labels(), now_seconds(), queued);
        }
    }
    // The list is held for the loop: a range-for over *shared_torrents(...) would let
    // the only owner go at the loop's start once a newer list has replaced it.
    const auto rows = shared_torrents(labels());
    for (const auto& row : *rows) {
        if (row->info_hash == info_hash) {
            return *row;
        }
    }
    return std::nullopt;
}

asio::awaitable<void> already_done() { co_return; }

void Service::pause(const std::string& info_hash) {
    // Paused by hand: nor does a restore resume it.
    m_running->forget(info_hash);
    if (let_go_by_queue(info_hash)) {
        store_queued();
    }
    pause_engine_torrent(info_hash);
}

asio::awaitable<void> Service::async_pause(std::string info_hash) {
    m_running->forget(info_hash);
    if (!let_go_by_queue(info_hash)) {
        return async_pause_engine_torrent(std::move(info_hash));
    }
    // The queue's set is stored before the engine pauses it, off the caller's
    // thread (a web handler's) and off the network threads.
    return [](std::weak_ptr<Service> weak, std::string hash) -> asio::awaitable<void> {
        co_await on_blocking_thread(weak, &Service::store_queued);
        std::optional<asio::awaitable<void>> step;
        if (const auto self = weak.lock()) {
            step = self->async_pause_engine_torrent(std::move(hash));
        } else {
            co_return;
        }
        co_await std::move(*step);
    }(weak_from_this(), std::move(info_hash));
}

bool Service::let_go_by_queue(const std::string& info_hash) {
    // Paused by hand: the queue lets go of it, so that it stays paused, and shows
    // as paused rather than waiting for a slot.
    const std::lock_guard lock(m_queue_paused->lock);
    const bool held = m_queue_paused->set.erase(info_hash) != 0;
    if (m_queue_paused->resuming.erase(info_hash) == 0 && !held) {
        return false;
    }
    ++m_queue_paused->changes;
    return true;
}

void Service::store_queued() {
    const std::lock_guard writing(m_queue_paused->store_lock);
    std::set<std::string> queued;
    std::uint64_t changes = 0;
    {
        const std::lock_guard lock(m_queue_paused->lock);
        changes = m_queue_paused->changes;
        if (m_queue_paused->stored == changes) {
            return;
        }
        queued.insert(m_queue_paused->set.begin(), m_queue_paused->set.end());
        queued.insert(m_queue_paused->resuming.begin(), m_queue_paused->resuming.end());
    }
    std::string text;
    for (const auto& hash : queued) {
        if (!text.empty()) {
            text += ',';
        }
        text += hash;
    }
    const auto stored = db::put_persistent_object(m_database, "session.queued", text);
    core::log_write_failure("persistent_object", "session.queued", stored);
    if (stored) {
        const std::lock_guard lock(m_queue_paused->lock);
        m_queue_paused->stored = changes;
    }
}

void Service::pause_engine_torrent(const std::string& info_hash) {
    // A waiting magnet has no engine torrent: nothing to wait for on the runtime.
    // One whose metadata the engine has already is paused there once it lands.
    if (!resolved_unrecorded(info_hash) && hold_pending_magnet(info_hash)) {
        save_pending_magnets();
        return;
    }
    block_on(async_pause_engine_torrent(info_hash));
}

asio::awaitable<void> Service::async_pause_engine_torrent(std::string info_hash) {
    return pause_task(weak_from_this(), std::move(info_hash));
}

bool Service::hold_pending_magnet(const std::string& info_hash) {
    const std::lock_guard lock(m_pending->lock);
    const auto it = m_pending->map.find(info_hash);
    if (it == m_pending->map.end()) {
        return false;
    }
    if (it->second.resolve_task) {
        it->second.resolve_task->cancel();
        it->second.resolve_task.reset();
    }
    it->second.error.clear();
    return true;
}

asio::awaitable<void> Service::on_blocking_thread(std::function<void(Service&)> fn) {
    return swarmkeep::runtime::spawn_blocking(m_runtime->blocking_pool(),
                                              [weak = weak_from_this(), fn = std::move(fn)] {
                                                  if (const auto self = weak.lock()) {
                                                      fn(*self);
                                                  }
                                              });
}

asio::awaitable<void> Service::on_blocking_thread(std::weak_ptr<Service> weak, void (Service::*fn)()) {
    std::optional<asio::awaitable<void>> step;
    if (const auto self = weak.lock()) {
        step = self->on_blocking_thread([fn](Service& s) { (s.*fn)(); });
    } else {
        co_return;
    }
    co_await std::move(*step);
}

Service::CommandTarget Service::command_target(const std::string& info_hash) const {
    return CommandTarget{find_torrent(info_hash), engine(), m_subscribers};
}

bool Service::defer_until_landed(const std::string& info_hash, bool pause) {
    auto& adds = *m_adds_recording;
    const std::lock_guard lock(adds.lock);
    const bool wait = waits_for_rows(info_hash);
    if (wait) {
        adds.waiting[info_hash].changes.emplace_back([weak = weak_from_this(), info_hash, pause] {
            return pause ? pause_task(weak, info_hash, true) : resume_task(weak, info_hash, true);
        });
    }
    return wait;
}

asio::awaitable<void> Service::pause_task(std::weak_ptr<Service> weak, std::string info_hash, bool landed) {
    std::optional<asio::awaitable<void>> store;
    CommandTarget target;
    if (const auto self = weak.lock()) {
        if (!landed && self->defer_until_landed(info_hash, true)) {
            co_return;
        }
        if (self->hold_pending_magnet(info_hash)) {
            store = self->on_blocking_thread([](Service& s) { s.save_pending_magnets(); });
        } else if (self->defer_while_readding(info_hash,
                                              self->again(&Service::async_pause_engine_torrent, info_hash))) {
            co_return;
        } else {
            target = self->command_target(info_hash);
        }
    }
    if (store) {
        co_await std::move(*store);
        co_return;
    }
    const auto& torrent = target.torrent;
    const auto& engine = target.engine;
    const auto& subscribers = target.subscribers;
    if (!torrent) {
        co_return;
    }
    // An add that landed paused needs no second pause, nor a report of its refusal.
    if (landed && torrent.progress().state == swarmkeep::TorrentProgress::State::paused) {
        co_return;
    }
    if (auto paused = co_await engine->pause(torrent); !paused && engine->get(torrent.id())) {
        subscribers->report_error(UserMessage::keyed("error_pause_failed", paused.error().chain()));
    }
    co_await on_blocking_thread(weak, &Service::store_running);
}

void Service::resume(const std::string& info_hash) {
    // A waiting magnet has no engine torrent: nothing to wait for on the runtime.
    if (pending_to_start(info_hash)) {
        start_pending_magnet(info_hash);
        return;
    }
    block_on(async_resume(info_hash));
}

bool Service::pending_to_start(const std::string& info_hash) {
    const std::lock_guard lock(m_pending->lock);
    const auto it = m_pending->map.find(info_hash);
    if (it == m_pending->map.end()) {
        return false;
    }
    it->second.options.start = true;
    return !it->second.resolve_task.has_value();
}

asio::awaitable<void> Service::async_resume(std::string info_hash) {
    return resume_task(weak_from_this(), std::move(info_hash));
}

asio::awaitable<void> Service::resume_task(std::weak_ptr<Service> weak, std::string info_hash, bool landed) {
    std::optional<asio::awaitable<void>> start;
    CommandTarget target;
    if (const auto self = weak.lock()) {
        if (!landed && self->defer_until_landed(info_hash, false)) {
            co_return;
        }
        if (self->pending_to_start(info_hash)) {
            start = self->on_blocking_thread([info_hash](Service& s) { s.start_pending_magnet(info_hash); });
        } else if (self->defer_while_readding(info_hash, self->again(&Service::async_resume, info_hash))) {
            co_return;
        } else {
            target = self->command_target(info_hash);
        }
    }
    if (start) {
        co_await std::move(*start);
        co_return;
    }
    const auto& torrent = target.torrent;
    const auto& engine = target.engine;
    const auto& subscribers = target.subscribers;
    if (!torrent) {
        co_return;
    }
    if (landed && torrent.progress().state == swarmkeep::TorrentProgress::State::live) {
        co_return;
    }
    if (auto resumed = co_await engine->unpause(torrent); !resumed) {
        if (engine->get(torrent.id())) {
            subscribers->report_error(UserMessage::keyed("error_resume_failed", resumed.error().chain()));
        }
        co_return;
    }
    if (const auto self = weak.lock()) {
        self->start_web_seeds_again(torrent);
    }
    co_await on_blocking_thread(weak, &Service::store_running);
}

void Service::start_web_seeds_again(const swarmkeep::TorrentHandle& torrent) {
    if (!m_http_client) {
        return;
    }
    // The file's own keys, which a waiting seed keeps without reading the file again.
    if (const auto meta = torrent.metadata(); meta && !meta->bytes_without_piece_hashes().empty()) {
        webseed::start_web_seeds(engine(), m_runtime->executor(), torrent, meta->bytes_without_piece_hashes(),
                                 *m_http_client, m_seed_board);
    }
}

void Service::reannounce(const std::string& info_hash) { block_on(async_reannounce(info_hash)); }

asio::awaitable<void> Service::async_reannounce(std::string info_hash) {
    return reannounce_task(weak_from_this(), std::move(info_hash));
}

asio::awaitable<void> Service::reannounce_task(std::weak_ptr<Service> weak, std::string info_hash) {
    CommandTarget target;
    if (const auto self = weak.lock()) {
        if (self->defer_while_readding(info_hash, self->again(&Service::async_reannounce, info_hash))) {
            co_return;
        }
        target = self->command_target(info_hash);
    }
    const auto& torrent = target.torrent;
    const auto& engine = target.engine;
    const auto& subscribers = target.subscribers;
    if (!torrent) {
        co_return;
    }
    if (held_paused(torrent)) {
        log::debug(log_target, "not reannouncing {}: it is paused", info_hash);
        co_return;
    }
    auto status = co_await engine->pause(torrent);
    if (status) {
        status = co_await engine->unpause(torrent);
    }
    if (!status) {
        subscribers->report_error(UserMessage::keyed("error_reannounce_failed", status.error().chain()));
        co_return;
    }
    if (const auto self = weak.lock()) {
        self->start_web_seeds_again(torrent);
    }
    log::info(log_target, "reannounced {}", info_hash);
}

void Service::remove_torrents(const std::vector<std::string>& info_hashes, bool delete_files) {
    block_on(async_remove_torrents(info_hashes, delete_files));
}

asio::awaitable<void> Service::async_remove_torrents(std::vector<std::string> info_hashes, bool delete_files) {
    return remove_task(weak_from_this(), std::move(info_hashes), delete_files);
}

asio::awaitable<void> Service::remove_task(std::weak_ptr<Service> weak, std::vector<std::string> info_hashes,
                                           bool delete_files) {
    bool removed = false;
    for (const auto& hash : info_hashes) {
        std::optional<asio::awaitable<void>> store;
        bool readding = false;
        // Held from before the engine is taken until the removal (with all of its
        // files) is done; a removal asked for while a rebuild replaces the engine
        // is kept, and carried out once the new engine is in place.
        EngineHold hold;
        bool kept = false;
        EnginePtr engine;
        std::optional<swarmkeep::TorrentId> id;
        std::shared_ptr<Subscribers> subscribers;
        if (const auto self = weak.lock()) {
            std::optional<PendingMagnet> entry;
            {
                const std::lock_guard lock(self->m_pending->lock);
                if (auto it = self->m_pending->map.find(hash); it != self->m_pending->map.end()) {
                    entry = std::move(it->second);
                    self->m_pending->map.erase(it);
                    // Under the lock, so that its resolve cannot mark a later add of the same link.
                    if (entry->resolve_task) {
                        entry->resolve_task->cancel();
                    }
                }
            }
            if (entry) {
                store = self->on_blocking_thread([name = entry->name](Service& s) {
                    s.save_pending_magnets();
                    log::info(log_target, "removed before its metadata arrived: {}", name);
                });
            }
            {
                const std::lock_guard lock(self->m_readds->lock);
                if (auto it = self->m_readds->map.find(hash); it != self->m_readds->map.end()) {
                    it->second.removal = it->second.removal.value_or(false) || delete_files;
                    readding = true;
                }
            }
            if (!readding) {
                hold = self->m_engine_work->hold([weak, hash, delete_files] {
                    return remove_task(weak, std::vector<std::string>{hash}, delete_files);
                });
                kept = !hold;
            }
            if (auto torrent = readding || kept ? swarmkeep::TorrentHandle{} : self->find_torrent(hash)) {
                id = torrent.id();
                engine = self->engine();
                subscribers = self->m_subscribers;
            }
        } else {
            co_return;
        }
        if (store) {
            co_await std::move(*store);
        }
        if (readding || kept) {
            continue;
        }
        if (id) {
            if (auto deleted = co_await engine->delete_torrent(*id, delete_files); !deleted) {
                subscribers->report_error(UserMessage::keyed("error_remove_failed", deleted.error().chain()));
                continue;
            }
        }
        engine.reset();
        std::optional<asio::awaitable<void>> forget;
        if (const auto self = weak.lock()) {
            forget = self->on_blocking_thread([hash](Service& s) { s.forget_torrent(hash); });
        } else {
            co_return;
        }
        co_await std::move(*forget);
        removed = true;
    }
    // Only a torrent that went changes the queue: one a re-add keeps waits for its end.
    if (!removed) {
        co_return;
    }
    std::optional<asio::awaitable<void>> renumber;
    if (const auto self = weak.lock()) {
        renumber = self->on_blocking_thread([](Service& s) {
            s.renumber_queue();
            s.release_freed_memory();
        });
    } else {
        co_return;
    }
    co_await std::move(*renumber);
}

void Service::release_freed_memory() {
    // A torrent of many files leaves its per-file blocks spread among the others',
    // so without this its memory stays with the process after it is gone.
    boost::asio::post(m_runtime->blocking_pool(), [] { swarmkeep::base::trim_freed_memory(); });
}

void Service::remove_torrent(const std::string& info_hash, bool delete_files) {
    remove_torrents({info_hash}, delete_files);
}

std::size_t queue_target(QueueMove move, std::size_t j, std::size_t n) {
    switch (move) {
    case QueueMove::Top:
        return 0;
    case QueueMove::Up:
        return j == 0 ? 0 : j - 1;
    case QueueMove::Down:
        return j + 1 >= n ? n - 1 : j + 1;
    case QueueMove::Bottom:
        return n - 1;
    }
    return j;
}

void Service::queue_move(const std::string& info_hash, QueueMove move) {
    queue_move(std::vector<std::string>{info_hash}, move);
}

void Service::queue_move(const std::vector<std::string>& info_hashes, QueueMove move) {
    {
        const std::lock_guard lock(m_records->lock);
        const std::unordered_set<std::string_view> wanted(info_hashes.begin(), info_hashes.end());
        struct Place {
            const std::string* hash;
            TorrentRecord* record;
            bool selected;
        };
        std::vector<Place> order;
        order.reserve(m_records->map.size());
        bool any = false;
        for (auto& [hash, record] : m_records->map) {
            const bool selected = wanted.contains(hash);
            any = any || selected;
            order.push_back({&hash, &record, selected});
        }
        if (!any) {
            return;
        }
        // Equal positions fall back on the hash, so that the order does not hang on the table's.
        std::ranges::sort(order, {}, [](const Place& p) { return std::tie(p.record->queue_position, *p.hash); });
        bool moved = false;
        // The selection keeps its order and a block of neighbours moves as one:
        // a step never takes a selected torrent past another, so the one nearest
        // the end it goes to moves first and the others close up behind it.
        switch (move) {
        case QueueMove::Top:
        case QueueMove::Bottom: {
            const auto goes_first = [to_top = move == QueueMove::Top](const Place& p) { return p.selected == to_top; };
            moved = !std::ranges::is_partitioned(order, goes_first);
            if (moved) {
                std::ranges::stable_partition(order, goes_first);
            }
            break;
        }
        case QueueMove::Up:
            for (std::size_t i = 1; i < order.size(); ++i) {
                if (order[i].selected && !order[i - 1].selected) {
                    std::swap(order[i], order[i - 1]);
                    moved = true;
                }
            }
            break;
        case QueueMove::Down:
            for (std::size_t i = order.size() - 1; i-- > 0;) {
                if (order[i].selected && !order[i + 1].selected) {
                    std::swap(order[i], order[i + 1]);
                    moved = true;
                }
            }
            break;
        }
        if (!moved) {
            return;
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i].record->queue_position = static_cast<std::int64_t>(i);
        }
        ++m_records->queue_changes;
    }
    // All positions in one transaction: after a kill the whole selection has moved or none of it.
    renumber_queue();
}

void Service::renumber_queue(bool only_moved) {
    const std::lock_guard storing(m_records->positions_store_lock);
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    {
        const std::lock_guard lock(m_records->lock);
        std::vector<std::pair<const std::string*, TorrentRecord*>> order;
        order.reserve(m_records->map.size());
        for (auto& [hash, record] : m_records->map) {
            order.emplace_back(&hash, &record);
        }
        // Equal positions fall back on the hash, so that the order does not hang on the table's.
        std::ranges::sort(order, {}, [](const auto& p) { return std::tie(p.second->queue_position, *p.first); });
        ++m_records->queue_changes;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const auto position = static_cast<std::int64_t>(i);
            if (std::exchange(order[i].second->queue_position, position) == position && only_moved) {
                continue;
            }
            pairs.emplace_back(*order[i].first, position);
        }
    }
    if (pairs.empty()) {
        return;
    }
    // One transaction: a start-up with many torrents may write every position.
    core::log_write_failure("torrent queue positions", db::set_queue_positions(m_database, pairs));
}

std::vector<QueueEntry> Service::queue_entries() const {
    std::vector<QueueEntry> entries;
    const auto engine = this->engine();
    std::vector<std::pair<std::string, TorrentStatus>> looks;
    {
        const std::lock_guard lock(m_queue_looks->lock);
        auto& cache = m_queue_looks->by_id;
        const std::uint64_t pass = ++m_queue_looks->passes;
        m_queue_looks->moving.clear();
        const auto torrents = engine->torrents();
        looks.reserve(torrents.size());
        for (const auto& [id, torrent] : torrents) {
            // Read before the progress, so that a change in between is seen next time.
            const std::uint64_t version = torrent.state_version();
            auto& look = cache[id];
            if (!look.still || look.version != version || look.info_hash.empty()) {
                const auto stats = torrent_stats(torrent);
                if (look.info_hash.empty()) {
                    look.info_hash = info_hash_text(torrent);
                }
                look.state = status_of(stats);
                look.version = version;
                look.still = is_still(stats, torrent.live_serial().has_value());
            }
            look.pass = pass;
            if (!look.still) {
                m_queue_looks->moving.emplace_back(torrent, look.state);
            }
            looks.emplace_back(look.info_hash, look.state);
        }
        std::erase_if(cache, [&](const auto& item) { return item.second.pass != pass; });
    }
    // Those the queue holds back show as waiting for their slot, as in the rows.
    {
        const std::lock_guard lock(m_queue_paused->lock);
        if (!m_queue_paused->set.empty()) {
            for (auto& [hash, state] : looks) {
                if (m_queue_paused->set.contains(hash)) {
                    state = held_back(state);
                }
            }
        }
    }
    entries.reserve(looks.size());
    const std::lock_guard records_lock(m_records->lock);
    // The same positions the list would show: a torrent the watcher has not
    // recorded yet comes after every recorded one.
    auto next_position = static_cast<std::int64_t>(m_records->map.size());
    std::unordered_set<std::string_view> seen;
    for (auto& [hash, state] : looks) {
        const auto it = m_records->map.find(hash);
        entries.push_back(
            {std::move(hash), it == m_records->map.end() ? next_position++ : it->second.queue_position, state});
    }
    const std::lock_guard pending_lock(m_pending->lock);
    if (m_pending->map.empty()) {
        return entries;
    }
    const std::lock_guard held_lock(m_queue_paused->lock);
    // Room for every pending one first: the views in seen point into entries.
    entries.reserve(entries.size() + m_pending->map.size());
    for (const auto& e : entries) {
        seen.insert(e.info_hash);
    }
    for (const auto& [hash, entry] : m_pending->map) {
        if (seen.contains(hash)) {
            continue;
        }
        const auto it = m_records->map.find(hash);
        entries.push_back(
            {hash, it == m_records->map.end() ? std::numeric_limits<std::int64_t>::max() : it->second.queue_position,
             entry.resolve_task                   ? TorrentStatus::DownloadingMetadata
             : !entry.error.empty()               ? TorrentStatus::Error
             : m_queue_paused->set.contains(hash) ? TorrentStatus::DownloadingQueued
                                                  : TorrentStatus::DownloadingPaused});
    }
    return entries;
}

namespace {

// A pending entry's status as the queue's inputs hold it.
TorrentStatus pending_queue_status(const PendingMagnet& entry) {
    return entry.resolve_task     ? TorrentStatus::DownloadingMetadata
           : !entry.error.empty() ? TorrentStatus::Error
                                  : TorrentStatus::DownloadingPaused;
}

}  // namespace

QueueLooks::Inputs Service::queue_inputs(std::int64_t active_limit, std::int64_t active_downloads,
                                         std::int64_t active_seeds) const {
    QueueLooks::Inputs in;
    const auto engine = this->engine();
    in.engine = engine.get();
    in.torrents_version = engine->torrents_version();
    in.active_limit = active_limit;
    in.active_downloads = active_downloads;
    in.active_seeds = active_seeds;
    {
        const std::lock_guard lock(m_records->lock);
        in.record_changes = m_records->queue_changes + m_records->erasures;
        in.records = m_records->map.size();
    }
    {
        const std::lock_guard lock(m_queue_paused->lock);
        in.paused_changes = m_queue_paused->changes;
    }
    // Few: magnets waiting for their metadata or failed before the engine took them.
    const std::lock_guard lock(m_pending->lock);
    for (const auto& [hash, entry] : m_pending->map) {
        in.pending.emplace_back(hash, pending_queue_status(entry));
    }
    return in;
}

std::optional<std::pair<Service::QueueChanges, QueueLooks::Inputs>> Service::queue_changes(
    std::int64_t active_limit, std::int64_t active_downloads, std::int64_t active_seeds) {
    // With no limit set and no torrent waiting for its slot nothing can change.
    if (active_limit < 1 && active_downloads < 1 && active_seeds < 1) {
        const std::lock_guard lock(m_queue_paused->lock);
        if (m_queue_paused->set.empty()) {
            return std::nullopt;
        }
    }
    // Read before the torrents, so that a change in between is seen next time.
    auto inputs = queue_inputs(active_limit, active_downloads, active_seeds);
    {
        const std::lock_guard lock(m_queue_looks->lock);
        // Still torrents keep their status while torrents_version stays; only the
        // moving ones (downloading or seeding to peers) are read again.
        const auto same_status = [](const auto& item) { return status_of(torrent_stats(item.first)) == item.second; };
        if (m_queue_looks->applied == inputs && std::ranges::all_of(m_queue_looks->moving, same_status)) {
            return std::nullopt;
        }
    }
    const auto entries = queue_entries();
    std::vector<QueueView> views;
    views.reserve(entries.size());
    for (const auto& e : entries) {
        views.push_back({&e.info_hash, e.queue_position, e.state});
    }
    return std::pair{apply_queue_limits(views, active_limit, active_downloads, active_seeds), std::move(inputs)};
}

void Service::enforce_queue_limits(std::int64_t active_limit, std::int64_t active_downloads,
                                   std::int64_t active_seeds) {
    auto changes = queue_changes(active_limit, active_downloads, active_seeds);
    if (!changes) {
        return;
    }
    block_on(async_carry_out(std::move(changes->first)));
    const std::lock_guard lock(m_queue_looks->lock);
    m_queue_looks->applied = std::move(changes->second);
}

bool Service::queue_pass_needless(std::int64_t active_limit, std::int64_t active_downloads,
                                  std::int64_t active_seeds) const {
    // The same tests as queue_changes, with try_lock: a busy lock means work in
    // flight, for the pass to look at.
    if (active_limit < 1 && active_downloads < 1 && active_seeds < 1) {
        const std::unique_lock lock(m_queue_paused->lock, std::try_to_lock);
        if (lock.owns_lock() && m_queue_paused->set.empty()) {
            return true;
        }
    }
    const std::unique_lock looks(m_queue_looks->lock, std::try_to_lock);
    if (!looks.owns_lock() || !m_queue_looks->applied || !m_queue_looks->moving.empty()) {
        return false;
    }
    const auto& applied = *m_queue_looks->applied;
    if (applied.active_limit != active_limit || applied.active_downloads != active_downloads ||
        applied.active_seeds != active_seeds) {
        return false;
    }
    const auto engine = m_engine->try_torrents_version();
    if (!engine || engine->first != applied.engine || engine->second != applied.torrents_version) {
        return false;
    }
    {
        const std::unique_lock lock(m_records->lock, std::try_to_lock);
        if (!lock.owns_lock() || m_records->queue_changes + m_records->erasures != applied.record_changes ||
            m_records->map.size() != applied.records) {
            return false;
        }
    }
    {
        const std::unique_lock lock(m_queue_paused->lock, std::try_to_lock);
        if (!lock.owns_lock() || m_queue_paused->changes != applied.paused_changes) {
            return false;
        }
    }
    const std::unique_lock lock(m_pending->lock, std::try_to_lock);
    if (!lock.owns_lock() || m_pending->map.size() != applied.pending.size()) {
        return false;
    }
    // queue_inputs lists them in the map's order.
    auto seen = applied.pending.begin();
    for (const auto& [hash, entry] : m_pending->map) {
        if (seen->first != hash || seen->second != pending_queue_status(entry)) {
            return false;
        }
        ++seen;
    }
    return true;
}

void Service::start_queue_pass(std::int64_t active_limit, std::int64_t active_downloads, std::int64_t active_seeds) {
    if (m_queue_pass_running.exchange(true)) {
        return;
    }
    // Most seconds nothing changed: a task would wake two threads just to find that.
    if (queue_pass_needless(active_limit, active_downloads, active_seeds)) {
        m_queue_pass_running = false;
        return;
    }
    spawn_operation("queue_pass", queue_pass_task(weak_from_this(), active_limit, active_downloads, active_seeds));
}

asio::awaitable<void> Service::queue_pass_task(std::weak_ptr<Service> weak, std::int64_t active_limit,
                                               std::int64_t active_downloads, std::int64_t active_seeds) {
    // Ends the pass however it ends, so that the next one may start.
    struct Running {
        std::weak_ptr<Service> service;
        ~Running() {
            if (const auto self = service.lock()) {
                self->m_queue_pass_running = false;
            }
        }
    } running{weak};
    asio::thread_pool* pool = nullptr;
    if (const auto self = weak.lock()) {
        pool = &self->m_runtime->blocking_pool();
    } else {
        co_return;
    }
    // A large collection's look takes a while: off the network threads.
    auto decide = [weak, active_limit, active_downloads, active_seeds] {
        const auto self = weak.lock();
        return self ? self->queue_changes(active_limit, active_downloads, active_seeds) : std::nullopt;
    };
    auto changes = co_await swarmkeep::runtime::spawn_blocking(*pool, std::move(decide));
    if (!changes) {
        co_return;
    }
    std::optional<asio::awaitable<void>> carry_out;
    if (const auto self = weak.lock()) {
        carry_out = self->async_carry_out(std::move(changes->first));
    } else {
        co_return;
    }
    co_await std::move(*carry_out);
    if (const auto self = weak.lock()) {
        const std::lock_guard lock(self->m_queue_looks->lock);
        self->m_queue_looks->applied = std::move(changes->second);
    }
}

void Service::enforce_queue_limits(const std::vector<TorrentSummary>& summaries, std::int64_t active_limit,
                                   std::int64_t active_downloads, std::int64_t active_seeds) {
    // With no limit set and no torrent waiting for its slot nothing can change.
    if (active_limit < 1 && active_downloads < 1 && active_seeds < 1) {
        const std::lock_guard lock(m_queue_paused->lock);
        if (m_queue_paused->set.empty()) {
            return;
        }
    }
    std::vector<QueueView> entries;
    entries.reserve(summaries.size());
    for (const auto& s : summaries) {
        entries.push_back({&s.info_hash, s.queue_position, s.state});
    }
    block_on(async_carry_out(apply_queue_limits(entries, active_limit, active_downloads, active_seeds)));
}

namespace {

// Whether two listings give the queue limits the same torrents, places and
// statuses in the same order; a row the two share is the same.
bool same_queue_rows(const TorrentList& a, const TorrentList& b) {
    if (a == b) {
        return true;
    }
    if (!a || !b || a->size() != b->size()) {
        return false;
    }
    return std::ranges::equal(*a, *b, [](const SharedTorrentSummary& x, const SharedTorrentSummary& y) {
        return x == y ||
               (x->queue_position == y->queue_position && x->state == y->state && x->info_hash == y->info_hash);
    });
}

}  // namespace

void Service::enforce_queue_limits(const TorrentList& rows, std::int64_t active_limit, std::int64_t active_downloads,
                                   std::int64_t active_seeds) {
    QueueLooks::Listed inputs{rows, 0, active_limit, active_downloads, active_seeds};
    {
        const std::lock_guard lock(m_queue_paused->lock);
        // With no limit set and no torrent waiting for its slot nothing can change.
        if (active_limit < 1 && active_downloads < 1 && active_seeds < 1 && m_queue_paused->set.empty()) {
            return;
        }
        // Read before the pass: a pass that pauses or resumes counts it on, so the next one runs again.
        inputs.paused_changes = m_queue_paused->changes;
    }
    {
        const std::lock_guard lock(m_queue_looks->lock);
        const auto& last = m_queue_looks->listed;
        if (last && last->paused_changes == inputs.paused_changes && last->active_limit == active_limit &&
            last->active_downloads == active_downloads && last->active_seeds == active_seeds &&
            same_queue_rows(last->rows, rows)) {
            return;
        }
    }
    std::vector<QueueView> entries;
    if (rows) {
        entries.reserve(rows->size());
        for (const auto& s : *rows) {
            entries.push_back({&s->info_hash, s->queue_position, s->state});
        }
    }
    block_on(async_carry_out(apply_queue_limits(entries, active_limit, active_downloads, active_seeds)));
    const std::lock_guard lock(m_queue_looks->lock);
    m_queue_looks->listed = std::move(inputs);
}

Service::QueueChanges Service::apply_queue_limits(const std::vector<QueueView>& entries, std::int64_t active_limit,
                                                  std::int64_t active_downloads, std::int64_t active_seeds) {
    // The hashes stay in the caller's list; only those paused or resumed are copied.
    struct Candidate {
        const std::string* info_hash;
        std::int64_t queue_position;
        bool seed;
        bool running;
        // Checking its files, to download once checked.
        bool checking = false;
    };
    // Few torrents check at once: each one's own pause is asked of the engine.
    std::vector<bool> checking_to_run;
    for (const auto& s : entries) {
        if (s.state == TorrentStatus::CheckingFiles) {
            const auto torrent = find_torrent(*s.info_hash);
            checking_to_run.push_back(torrent && !torrent.is_paused());
        }
    }
    std::vector<Candidate> candidates;
    {
        const std::lock_guard lock(m_queue_paused->lock);
        std::size_t checked = 0;
        for (const auto& s : entries) {
            switch (s.state) {
            case TorrentStatus::Downloading:
            case TorrentStatus::DownloadingMetadata:
                candidates.push_back({s.info_hash, s.queue_position, false, true});
                break;
            case TorrentStatus::CheckingFiles:
                // It keeps its place in the queue while it checks: a torrent behind
                // it would otherwise take the slot and download first.
                if (checking_to_run[checked++]) {
                    candidates.push_back({s.info_hash, s.queue_position, false, true, true});
                }
                break;
            case TorrentStatus::DownloadingPaused:
            case TorrentStatus::DownloadingQueued:
                if (m_queue_paused->set.contains(*s.info_hash)) {
                    candidates.push_back({s.info_hash, s.queue_position, false, false});
                }
                break;
            case TorrentStatus::Uploading:
                candidates.push_back({s.info_hash, s.queue_position, true, true});
                break;
            case TorrentStatus::UploadingPaused:
            case TorrentStatus::UploadingQueued:
                if (m_queue_paused->set.contains(*s.info_hash)) {
                    candidates.push_back({s.info_hash, s.queue_position, true, false});
                }
                break;
            default:
                break;
            }
        }
    }
    // Lists come in queue order already; a stable sort of a sorted list moves nothing.
    if (!std::ranges::is_sorted(candidates, {}, &Candidate::queue_position)) {
        std::ranges::stable_sort(candidates, {}, &Candidate::queue_position);
    }
    const auto fits = [](std::int64_t count, std::int64_t limit) { return limit < 1 || count < limit; };
    std::int64_t t = 0;
    std::int64_t d = 0;
    std::int64_t s = 0;
    std::vector<std::string> to_pause;
    std::vector<std::string> to_resume;
    for (const auto& c : candidates) {
        const bool slot = fits(t, active_limit) && (c.seed ? fits(s, active_seeds) : fits(d, active_downloads));
        if (slot) {
            ++t;
            ++(c.seed ? s : d);
            if (!c.running) {
                to_resume.push_back(*c.info_hash);
            }
        } else if (c.running && !c.checking) {
            // A check goes on to its end; the torrent is held once it downloads.
            to_pause.push_back(*c.info_hash);
        }
    }
    if (to_pause.empty() && to_resume.empty()) {
        return {};
    }
    {
        const std::lock_guard lock(m_queue_paused->lock);
        for (const auto& h : to_pause) {
            m_queue_paused->set.insert(h);
        }
        for (const auto& h : to_resume) {
            m_queue_paused->set.erase(h);
            m_queue_paused->resuming.insert(h);
        }
        ++m_queue_paused->changes;
    }
    // Stored before the engine pauses them: after a crash they wait for a slot
    // again. Those let go stay stored as held back until the running set holds
    // them (resumed_by_queue). The pass decides on a blocking thread (or a
    // caller's own), so the write waits for no network thread.
    store_queued();
    // Where a test ends the process, as a crash before the engine's part would.
    swarmkeep::session::crash_seam("queue stored");
    return QueueChanges{std::move(to_pause), std::move(to_resume)};
}

void Service::resumed_by_queue(const std::vector<std::string>& info_hashes) {
    {
        const std::lock_guard lock(m_queue_paused->lock);
        std::size_t erased = 0;
        for (const auto& h : info_hashes) {
            erased += m_queue_paused->resuming.erase(h);
        }
        if (erased == 0) {
            return;
        }
        ++m_queue_paused->changes;
    }
    store_queued();
}

asio::awaitable<void> Service::async_carry_out(QueueChanges changes) {
    if (changes.to_pause.empty() && changes.to_resume.empty()) {
        return already_done();
    }
    return [](std::weak_ptr<Service> weak, QueueChanges asked) -> asio::awaitable<void> {
        co_await together_task(weak, std::move(asked.to_pause), true);
        // The resume stores the running set that holds them; only then do they
        // leave the stored set of those held back.
        co_await together_task(weak, asked.to_resume, false);
        std::optional<asio::awaitable<void>> stored;
        if (const auto self = weak.lock(); self && !asked.to_resume.empty()) {
            stored = self->on_blocking_thread(
                [resumed = std::move(asked.to_resume)](Service& s) { s.resumed_by_queue(resumed); });
        }
        if (stored) {
            co_await std::move(*stored);
        }
    }(weak_from_this(), std::move(changes));
}

std::vector<swarmkeep::TorrentHandle> Service::engine_torrents_of(const std::vector<std::string>& info_hashes,
                                                                  std::vector<std::string>& pending) {
    std::vector<swarmkeep::TorrentHandle> torrents;
    for (const auto& hash : info_hashes) {
        bool waiting = false;
        {
            const std::lock_guard lock(m_pending->lock);
            waiting = m_pending->map.contains(hash);
        }
        if (waiting) {
            pending.push_back(hash);
        } else if (auto torrent = find_torrent(hash)) {
            torrents.push_back(std::move(torrent));
        }
    }
    return torrents;
}

void Service::pause_together(const std::vector<std::string>& info_hashes) {
    block_on(async_pause_together(info_hashes));
}

void Service::resume_torrents(const std::vector<std::string>& info_hashes) {
    std::vector<std::string> now;
    now.reserve(info_hashes.size());
    for (const auto& hash : info_hashes) {
        if (defer_while_readding(hash, again(&Service::async_resume, hash))) {
            continue;
        }
        // A selection of many rows mixes paused and running torrents: one that runs
        // already (or waits for its first peer) has nothing to resume, and its
        // refusal is no news to the user.
        const auto torrent = find_torrent(hash);
        if (torrent && torrent.progress().state == swarmkeep::TorrentProgress::State::live) {
            continue;
        }
        now.push_back(hash);
    }
    resume_together(now);
}

void Service::pause_torrents(const std::vector<std::string>& info_hashes) {
    std::vector<std::string> now;
    now.reserve(info_hashes.size());
    bool queue_let_go = false;
    for (const auto& hash : info_hashes) {
        m_running->forget(hash);
        queue_let_go = let_go_by_queue(hash) || queue_let_go;
        if (defer_while_readding(hash, again(&Service::async_pause_engine_torrent, hash))) {
            continue;
        }
        // A torrent waiting in the queue is paused in the engine already: letting
        // it go is all its pause asks, and the engine's refusal no news.
        const auto torrent = find_torrent(hash);
        if (torrent && torrent.progress().state == swarmkeep::TorrentProgress::State::paused) {
            continue;
        }
        now.push_back(hash);
    }
    if (queue_let_go) {
        store_queued();
    }
    pause_together(now);
}

void Service::resume_together(const std::vector<std::string>& info_hashes) {
    block_on(async_resume_together(info_hashes));
}

asio::awaitable<void> Service::async_pause_together(std::vector<std::string> info_hashes) {
    return together_task(weak_from_this(), std::move(info_hashes), true);
}

asio::awaitable<void> Service::async_resume_together(std::vector<std::string> info_hashes) {
    return together_task(weak_from_this(), std::move(info_hashes), false);
}

asio::awaitable<void> Service::together_task(std::weak_ptr<Service> weak, std::vector<std::string> info_hashes,
                                             bool pause) {
    if (info_hashes.empty()) {
        co_return;
    }
    std::vector<std::string> pending;
    std::vector<swarmkeep::TorrentHandle> torrents;
    EnginePtr engine;
    std::shared_ptr<Subscribers> subscribers;
    if (const auto self = weak.lock()) {
        // Those whose add is landing get theirs once it has.
        std::erase_if(info_hashes, [&](const std::string& hash) { return self->defer_until_landed(hash, pause); });
        torrents = self->engine_torrents_of(info_hashes, pending);
        engine = self->engine();
        subscribers = self->m_subscribers;
    } else {
        co_return;
    }
    // A waiting magnet has no engine torrent: its own pause or resume.
    for (auto& hash : pending) {
        // Named: g++ 12 destroys a temporary of a conditional inside a co_await expression twice.
        auto own = pause ? pause_task(weak, std::move(hash)) : resume_task(weak, std::move(hash));
        co_await std::move(own);
    }
    if (torrents.empty()) {
        co_return;
    }
    if (pause) {
        // One engine call for all: the session folder is then written once, not
        // once for each torrent (a first start under the queue limits pauses nearly
        // all of a large collection).
        const auto results = co_await engine->pause_each(torrents);
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!results[i] && engine->get(torrents[i].id())) {
                subscribers->report_error(UserMessage::keyed("error_pause_failed", results[i].error().chain()));
            }
        }
        co_await on_blocking_thread(weak, &Service::store_running);
        co_return;
    }
    // A torrent removed meanwhile is out of the engine's table before it is taken
    // apart, and its failed resume is no news to anyone: only those still there
    // report theirs (here and in the other pauses and resumes).
    const auto results = co_await engine->unpause_each(torrents);
    {
        const auto self = weak.lock();
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!results[i]) {
                if (engine->get(torrents[i].id())) {
                    subscribers->report_error(UserMessage::keyed("error_resume_failed", results[i].error().chain()));
                }
            } else if (self) {
                self->start_web_seeds_again(torrents[i]);
            }
        }
    }
    co_await on_blocking_thread(weak, &Service::store_running);
}

}  // namespace bittorrent::session
