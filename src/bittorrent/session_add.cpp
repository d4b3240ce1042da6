// Adding torrents and the magnet links that wait for their metadata.
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/download_folders.hpp"
#include "bittorrent/engine_lookup.hpp"
#include "bittorrent/engine_options.hpp"
#include "bittorrent/file_priority.hpp"
#include "bittorrent/torrent_inspection.hpp"
#include "bittorrent/torrent_watcher.hpp"
#include "bittorrent/v2.hpp"
#include "bittorrent/v2_engine.hpp"
#include "bittorrent/webseed_peer.hpp"
#include "core/records.hpp"
#include "core/torrent_records.hpp"
#include "swarmkeep/base/hex.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "swarmkeep/session/readd.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace bittorrent::session {

namespace asio = boost::asio;
namespace log = swarmkeep::log;
namespace db = core::database;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using swarmkeep::base::hex_digit_value;

// A failure's text led by the torrent it concerns, when that is known.
std::string named(const std::string& subject, const std::string& error) {
    return subject.empty() ? error : subject + ": " + error;
}

// application/x-www-form-urlencoded: "+" is a space, "%XY" a byte; a broken
// escape stays as written.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool is_blank(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The identifier of a magnet link: its v1 hash, else the first 20 bytes of its v2 hash.
std::optional<std::string> magnet_identifier(std::string_view link) {
    const auto hashes = v2::magnet_info_hashes(link);
    if (hashes.v1) {
        return hashes.v1->to_hex();
    }
    if (hashes.v2) {
        return swarmkeep_bencode::to_hex(hashes.v2->bytes().first(20));
    }
    return std::nullopt;
}

struct PendingContext {
    std::shared_ptr<EngineCell> engine;
    core::DatabaseHandle database;
    std::shared_ptr<Records> records;
    std::shared_ptr<Subscribers> subscribers;
    std::shared_ptr<PendingMagnets> pending;
};

}  // namespace

std::string magnet_uri(std::string_view info_hash, std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "magnet:?xt=urn:btih:" + std::string(info_hash) + "&dn=";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> magnet_display_name(std::string_view text) {
    constexpr std::string_view prefix = "magnet:?";
    if (!text.starts_with(prefix)) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(prefix.size());
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        const std::string key = form_decode(pair.substr(0, eq));
        if (key != "dn") {
            continue;
        }
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (is_blank(value)) {
            return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

std::string magnet_label(std::string_view text) {
    if (auto name = magnet_display_name(text)) {
        return *name;
    }
    if (auto id = magnet_identifier(text)) {
        return *id;
    }
    return std::string(text);
}

std::optional<std::string> magnet_refusal(std::string_view text) {
    // A link with an identifier waits for its metadata; one without goes to the
    // engine, whose answer this is.
    if (!text.starts_with("magnet:") || magnet_identifier(text)) {
        return std::nullopt;
    }
    if (auto read = swarmkeep::session::read_magnet_link(text); !read) {
        return read.error().chain();
    }
    return std::nullopt;
}

std::string normalize_magnet(std::string_view link, std::string_view identifier) {
    if (!magnet_identifier(link)) {
        return std::string(link);
    }
    if (link.find("xt=urn:btih:" + std::string(identifier)) != std::string_view::npos) {
        return std::string(link);
    }
    std::string out = "magnet:?xt=urn:btih:" + std::string(identifier);
    std::string_view rest = link.substr(link.find('?') == std::string_view::npos ? link.size() : link.find('?') + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const std::string_view key = pair.substr(0, pair.find('='));
        if (key == "tr" || key == "dn" || key == "so") {
            out += '&';
            out += pair;
        }
    }
    return out;
}

swarmkeep::session::AddParams engine_add_params(const core::Configuration& config, const AddTorrentOptions& options) {
    swarmkeep::session::AddParams params;
    if (options.save_path) {
        params.output_folder = *options.save_path;
    } else if (core::settings::downloads::incomplete_enabled.get(config)) {
        if (auto path = core::settings::downloads::incomplete_path.read(config); path && !path->empty()) {
            params.output_folder = *path;
        }
    }
    // Named here rather than left to the engine, whose folder is the one of its
    // last build: a new save folder takes effect at the next add, without a
    // rebuild that would drop every peer.
    if (!params.output_folder) {
        params.output_folder = core::settings::save_folder(config).string();
    }
    params.paused = !options.start || options.stop_condition != StopCondition::None;
    params.check_when_paused = options.start && options.stop_condition == StopCondition::FilesChecked;
    if (options.only_files) {
        params.only_files.emplace(options.only_files->begin(), options.only_files->end());
    }
    params.append_default_sub_folder = true;
    params.replace_trackers = false;
    // Data already on disk is checked and kept, as a torrent added over its
    // complete files must finish at its check.
    params.allow_overwrite = true;
    params.refuse_unverified_files = options.refuse_unverified_files;
    return params;
}

swarmkeep::session::AddParams Service::add_params(const core::Configuration& config,
                                                  const AddTorrentOptions& options) const {
    auto params = engine_add_params(config, options);
    std::shared_ptr<const DownloadFolders> confined;
    if (options.confined_to) {
        confined = std::make_shared<const DownloadFolders>(*options.confined_to);
        params.create_check = [confined](const std::filesystem::path& file) { return confined->check_file(file); };
    }
    params.placement_check = [own = m_own_files, confined](const std::filesystem::path& folder,
                                                           std::span<const swarmkeep::FileInfo> files) {
        if (auto ok = own->check(folder, files); !ok || !confined) {
            return ok;
        }
        return confined->check(folder, files);
    };
    return params;
}

AddedRecord record_add(Records& records, const std::string& info_hash, std::optional<std::int32_t> label_id,
                       bool top_of_queue, std::chrono::sys_seconds now, std::optional<std::uint64_t> add_order) {
    AddedRecord answer;
    const std::lock_guard lock(records.lock);
    auto it = records.map.find(info_hash);
    if (it != records.map.end() && !it->second.made_by_watcher) {
        return answer;
    }
    answer.is_new = true;
    TorrentRecord record;
    if (it != records.map.end()) {
        // The watcher saw the torrent between the engine's add and this record:
        // what it counted stays, and the completion time it stored found no row
        // yet, so it is written again once the row is there.
        record = std::move(it->second);
        record.made_by_watcher = false;
        answer.completed_early = record.completed_on.has_value();
        const std::int64_t position = record.queue_position;
        records.map.erase(it);
        ++records.erasures;
        for (auto& [hash, r] : records.map) {
            if (r.queue_position > position) {
                --r.queue_position;
            }
        }
    }
    record.label_id = label_id;
    record.added_on = now;
    if (add_order) {
        record.add_order = add_order;
    }
    if (top_of_queue) {
        for (auto& [hash, r] : records.map) {
            ++r.queue_position;
        }
        record.queue_position = 0;
    } else {
        const auto size = static_cast<std::int64_t>(records.map.size());
        auto position = size;
        // The records of adds asked for after this one, through their orders.
        std::vector<std::pair<const std::string*, TorrentRecord*>> later;
        if (record.add_order) {
            auto& index = records.by_add_order;
            for (auto at = index.upper_bound(*record.add_order); at != index.end();) {
                const auto found = records.map.find(at->second);
                if (found == records.map.end() || found->second.add_order != at->first) {
                    at = index.erase(at);
                    continue;
                }
                later.emplace_back(&found->first, &found->second);
                position = std::min(position, found->second.queue_position);
                ++at;
            }
        }
        if (position < size) {
            // The later adds were placed at the end, so they mostly are the queue's
            // whole tail from that place on: then they alone move down.
            std::vector<bool> tail(static_cast<std::size_t>(size - position), false);
            bool only_later = later.size() == tail.size();
            for (const auto& [hash, r] : later) {
                const std::int64_t at = r->queue_position - position;
                if (!only_later || at < 0 || at >= static_cast<std::int64_t>(tail.size()) ||
                    tail[static_cast<std::size_t>(at)]) {
                    only_later = false;
                    break;
                }
                tail[static_cast<std::size_t>(at)] = true;
            }
            if (only_later) {
                for (const auto& [hash, r] : later) {
                    answer.placed.emplace_back(*hash, ++r->queue_position);
                }
            } else {
                for (auto& [hash, r] : records.map) {
                    if (r.queue_position >= position) {
                        answer.placed.emplace_back(hash, ++r.queue_position);
                    }
                }
            }
            answer.placed.emplace_back(info_hash, position);
        }
        record.queue_position = position;
    }
    if (add_order) {
        records.by_add_order.insert_or_assign(*add_order, info_hash);
        if (records.by_add_order.size() > 2 * records.map.size() + 64) {
            std::erase_if(records.by_add_order, [&records](const auto& entry) {
                const auto found = records.map.find(entry.second);
                return found == records.map.end() || found->second.add_order != entry.first;
            });
        }
    }
    records.map.emplace(info_hash, std::move(record));
    ++records.queue_changes;
    return answer;
}

std::optional<std::string> Service::record_added_torrent(const std::string& info_hash,
                                                         const std::optional<std::string>& magnet,
                                                         const AddTorrentOptions& options,
                                                         std::optional<std::uint64_t> add_order,
                                                         const swarmkeep::TorrentHandle& added_torrent) {
    std::optional<std::string> failure;
    const auto note = [&failure](std::string_view table, const std::string& key, const auto& written) {
        core::log_write_failure(table, key, written);
        if (!written && !failure) {
            failure = "could not store the torrent: " + written.error().chain();
        }
    };
    const auto now = std::chrono::system_clock::now();
    const AddedRecord added = record_add(*m_records, info_hash, options.label_id, options.top_of_queue,
                                         std::chrono::time_point_cast<std::chrono::seconds>(now), add_order);
    // Every row of the add in one transaction: a crash or a failed write leaves
    // the torrent with all of them or with none.
    db::AddedTorrentRows rows{.info_hash = info_hash,
                              .label_id = options.label_id,
                              .added = now,
                              .at_top = options.top_of_queue && added.is_new,
                              .queue_positions = added.placed,
                              .completed = added.completed_early,
                              .file_priorities = {},
                              .magnet = std::nullopt,
                              .tag_ids = options.tag_ids,
                              .ratio_limit = options.ratio_limit,
                              .seed_time_limit = options.seed_time_limit};
    if (added.is_new && options.only_files) {
        // The engine was given the add's selection; a later change rebuilds it
        // from the stored rows, so they must hold it too.
        rows.file_priorities = add_selection_rows(m_database, info_hash, added_torrent, *options.only_files);
    }
    if (magnet) {
        rows.magnet = db::MagnetRow{*magnet, options.save_path.value_or("")};
    }
    // Kept with the torrent, so that the engine's restores and re-adds of it, and
    // a magnet's metadata after a restart, meet the same checks as this add.
    if (options.confined_to && (added.is_new || added_torrent)) {
        db::Confinement& kept = rows.confinement.emplace();
        for (const auto& folder : *options.confined_to) {
            kept.folders.push_back(folder.string());
        }
        kept.refuse_unverified_files = options.refuse_unverified_files;
        if (added_torrent) {
            kept.folder = added_torrent.output_folder().string();
        }
    }
    note("torrent", info_hash, db::store_added_torrents(m_database, {rows}));
    return failure;
}

void Service::begin_add_record() {
    const std::lock_guard lock(m_adds_recording->lock);
    ++m_adds_recording->adds;
}

std::optional<std::string> Service::record_engine_add(const std::string& info_hash,
                                                      const std::optional<std::string>& magnet,
                                                      const AddTorrentOptions& options, std::uint64_t add_order,
                                                      const swarmkeep::TorrentHandle& added) {
    std::optional<std::string> failure;
    {
        // Held through the writes: a file change meanwhile finds no record and
        // waits, or every row written.
        const std::lock_guard lock(m_adds_recording->lock);
        failure = record_added_torrent(info_hash, magnet, options, add_order, added);
    }
    end_add_record(info_hash);
    return failure;
}

bool Service::record_resolved_magnet(const std::string& info_hash, const std::string& link,
                                     const AddTorrentOptions& options, const swarmkeep::TorrentHandle& added,
                                     bool duplicate) {
    {
        // One hold from leaving the pending magnets to the last row: a file change
        // meanwhile waits (see resolved_unrecorded), or finds every row written.
        auto& adds = *m_adds_recording;
        const std::lock_guard lock(adds.lock);
        {
            const std::lock_guard pending(m_pending->lock);
            if (m_pending->map.erase(info_hash) == 0) {
                return false;
            }
        }
        // Rows a change stored while the link waited are the user's too.
        const std::string recorded = info_hash_text(added);
        const auto before = db::torrent_file_priorities(m_database, recorded);
        // A torrent that came in another way is not this add's to confine.
        AddTorrentOptions recorded_options = options;
        if (duplicate) {
            recorded_options.confined_to.reset();
        }
        record_added_torrent(recorded, link, recorded_options, std::nullopt, added);
        if (!duplicate) {
            if (options.only_files) {
                store_add_selection(m_database, recorded, added, *options.only_files);
            }
            if (!before || !before->empty()) {
                // The engine took the options' selection alone: it is built again from what is stored.
                adds.waiting[recorded].changes.emplace_back([weak = weak_from_this(), recorded] {
                    const auto self = weak.lock();
                    if (!self) {
                        return already_done();
                    }
                    return apply_stored_priorities(self->m_runtime->blocking_pool(),
                                                   core::Configuration(self->m_database), self->engine(), recorded,
                                                   self->reporter());
                });
            }
        }
    }
    run_changes_after_record(info_hash_text(added));
    return true;
}

bool Service::resolved_unrecorded(const std::string& info_hash) const {
    {
        const std::lock_guard lock(m_pending->lock);
        if (!m_pending->map.contains(info_hash)) {
            return false;
        }
    }
    // Until its metadata arrives the engine does not list the torrent.
    const auto engine = this->engine();
    return engine && find_in_engine(*engine, info_hash);
}

void Service::end_add_record(const std::optional<std::string>& recorded) {
    {
        const std::lock_guard lock(m_adds_recording->lock);
        --m_adds_recording->adds;
    }
    run_changes_after_record(recorded);
}

void Service::run_changes_after_record(const std::optional<std::string>& recorded) {
    std::vector<std::string> ready;
    {
        auto& adds = *m_adds_recording;
        const std::lock_guard lock(adds.lock);
        for (auto& [hash, waiting] : adds.waiting) {
            // A torrent no add recorded (a mistyped hash, one removed meanwhile)
            // waits only until no add is under way.
            if (!waiting.running && (adds.adds == 0 || hash == recorded)) {
                waiting.running = true;
                ready.push_back(hash);
            }
        }
    }
    // A change waits on the engine: a task of its own, holding no thread meanwhile.
    for (auto& hash : ready) {
        spawn_operation("file_selection", run_waiting_changes(weak_from_this(), std::move(hash)));
    }
}

asio::awaitable<void> Service::run_waiting_changes(std::weak_ptr<Service> weak, std::string info_hash) {
    for (;;) {
        std::vector<LaterStep> changes;
        if (const auto self = weak.lock()) {
            auto& adds = *self->m_adds_recording;
            const std::lock_guard lock(adds.lock);
            const auto it = adds.waiting.find(info_hash);
            if (it == adds.waiting.end()) {
                co_return;
            }
            if (it->second.changes.empty()) {
                adds.waiting.erase(it);
                co_return;
            }
            changes = std::exchange(it->second.changes, {});
        } else {
            co_return;
        }
        for (auto& change : changes) {
            auto step = change_unless_readding(weak, info_hash, std::move(change));
            co_await std::move(step);
        }
    }
}

bool Service::add_torrent(TorrentSource source, AddTorrentOptions options) {
    return add_torrent(std::move(source), std::move(options), AddFollowUp{}).kind != AddAnswer::Kind::failed;
}

AddAnswer Service::add_torrent_settled(TorrentSource source, AddTorrentOptions options) {
    return add_torrent(std::move(source), std::move(options), AddFollowUp{.kind = AddFollowUp::Kind::wait, .call = {}});
}

void Service::add_torrent_stored(TorrentSource source, AddTorrentOptions options,
                                 std::function<void(AddAnswer)> stored) {
    (void)add_torrent(std::move(source), std::move(options),
                      AddFollowUp{.kind = AddFollowUp::Kind::call, .call = std::move(stored)});
}

namespace {

asio::awaitable<void> hand_over(asio::awaitable<AddAnswer> add, std::function<void(AddAnswer)> call) {
    AddAnswer answer = co_await std::move(add);
    call(std::move(answer));
}

}  // namespace

AddAnswer Service::add_torrent(TorrentSource source, AddTorrentOptions options, AddFollowUp follow_up) {
    // Taken here, in the caller's order: the engine's answers may come in any order.
    const std::uint64_t add_order = ++m_adds_asked;
    // An answer found here, before any engine work, goes to the caller that waits for it at once.
    const auto answered = [&follow_up](AddAnswer answer) {
        if (follow_up.kind == AddFollowUp::Kind::call) {
            follow_up.call(answer);
        }
        return answer;
    };
    const core::Configuration config(m_database);
    if (auto* magnet = std::get_if<Magnet>(&source)) {
        if (auto id = magnet_identifier(magnet->text)) {
            const std::string name = magnet_display_name(magnet->text).value_or(*id);
            bool duplicate = static_cast<bool>(find_torrent(*id));
            {
                const std::lock_guard lock(m_pending->lock);
                duplicate = duplicate || m_pending->map.contains(*id);
                if (!duplicate) {
                    // Held from the test through the insert, so that two adds of one
                    // link cannot both pass.
                    m_pending->map.emplace(*id, PendingMagnet{.link = magnet->text,
                                                              .name = name,
                                                              .error = {},
                                                              .options = options,
                                                              .resolve_task = std::nullopt});
                }
            }
            if (duplicate) {
                log::info(log_target, "already in the session, not added again: {}", name);
                emit(event::TorrentsDuplicate{*id, name});
                return answered(AddAnswer{.kind = AddAnswer::Kind::already_present, .error = {}, .info_hash = *id});
            }
            // The magnet is stored once its row and the pending list are written,
            // both before this returns.
            AddAnswer answer{.kind = AddAnswer::Kind::added, .error = {}, .info_hash = *id};
            auto recorded = record_added_torrent(*id, magnet->text, options, add_order);
            log::info(log_target, "magnet added, waiting for metadata: {}", name);
            auto saved = options.start ? start_pending_magnet(*id) : save_pending_magnets();
            answer.record_error = recorded.value_or(saved.value_or(std::string()));
            return answered(std::move(answer));
        }
        auto params = add_params(config, options);
        std::string text = magnet->text;
        auto add = run_add(weak_from_this(), engine(), swarmkeep::session::AddUrl{text}, true, text, std::move(options),
                           std::move(params), add_order, magnet_label(text));
        return finish_add(std::move(add), std::move(follow_up));
    }

    auto& file = std::get<TorrentFile>(source);
    // Read once here (or by the front end) for the checks below, the v2
    // preparation and the engine.
    std::shared_ptr<const ParsedTorrentFile> parsed = std::move(file.parsed);
    if (!parsed) {
        parsed = parse_torrent_file(std::move(file.bytes));
    }
    // The reader of the add dialogs and the inspect routes decides what is
    // refused (duplicate paths, traversal, no files), so that no front end
    // adds what another refuses. Bytes that are no metainfo at all keep the
    // engine's own account of why.
    const auto inspected = inspect_torrent_file(*parsed);
    if (!inspected && parsed->v1) {
        report_error(UserMessage::keyed("error_add_torrent_failed", inspected.error()));
        return answered(AddAnswer{.kind = AddAnswer::Kind::failed, .error = inspected.error(), .reported = true});
    }
    // Failures found past the reader name the torrent: in a batch the bare reason
    // does not say which one it was.
    const std::string subject = inspected ? inspected->name : std::string();
    const auto& v2meta = parsed->v2;
    if (!v2meta) {
        report_error(UserMessage::keyed("error_add_torrent_failed", v2meta.error().chain()));
        return answered(AddAnswer{.kind = AddAnswer::Kind::failed, .error = v2meta.error().chain(), .reported = true});
    }
    if (*v2meta && !(*v2meta)->info.has_v1) {
        log::info(log_target, "adding a v2-only torrent, known as {}",
                  swarmkeep_bencode::to_hex((*v2meta)->info.info_hash_v2.bytes().first(20)));
    } else if (*v2meta) {
        log::info(log_target, "adding a hybrid torrent, also announcing as {}",
                  swarmkeep_bencode::to_hex((*v2meta)->info.info_hash_v2.bytes().first(20)));
    }
    // The torrent as the engine will name it: a v2-only one by its v2 hash.
    std::optional<std::pair<std::string, AddIntent>> intent;
    if (auto given = add_intent_of(options)) {
        if (*v2meta && !(*v2meta)->info.has_v1) {
            intent.emplace(swarmkeep_bencode::to_hex((*v2meta)->info.info_hash_v2.bytes().first(20)),
                           std::move(*given));
        } else if (parsed->v1) {
            intent.emplace(parsed->v1->info_hash.to_hex(), std::move(*given));
        }
    }
    auto params = add_params(config, options);
    // A hybrid torrent keeps its bytes and gains the answers to peers' v2 hash requests.
    auto prepared = v2::prepare_torrent_add(std::move(parsed), params);
    if (!prepared) {
        report_error(UserMessage::keyed("error_add_torrent_failed", named(subject, prepared.error().chain())));
        return answered(
            AddAnswer{.kind = AddAnswer::Kind::failed, .error = prepared.error().chain(), .reported = true});
    }
    auto add = run_add(weak_from_this(), engine(), std::move(*prepared), false, std::nullopt, std::move(options),
                       std::move(params), add_order, subject, std::move(intent));
    return finish_add(std::move(add), std::move(follow_up));
}

AddAnswer Service::finish_add(asio::awaitable<AddAnswer> add, AddFollowUp follow_up) {
    switch (follow_up.kind) {
    case AddFollowUp::Kind::wait:
        return block_on(std::move(add));
    case AddFollowUp::Kind::call:
        // Runs to its end whatever the caller does meanwhile: an add cut short
        // could leave the engine and the rows disagreeing.
        spawn_operation("add_torrent", hand_over(std::move(add), std::move(follow_up.call)));
        return AddAnswer{};
    case AddFollowUp::Kind::forget:
        break;
    }
    start_add_task(std::move(add));
    return AddAnswer{};
}

asio::awaitable<AddAnswer> Service::run_add(std::weak_ptr<Service> weak, EnginePtr engine,
                                            swarmkeep::session::AddSource source, bool from_magnet,
                                            std::optional<std::string> magnet_text, AddTorrentOptions options,
                                            swarmkeep::session::AddParams params, std::uint64_t add_order,
                                            std::string subject,
                                            std::optional<std::pair<std::string, AddIntent>> intent) {
    // Web seeds come from the metainfo bytes themselves; a magnet link names none.
    std::shared_ptr<const swarmkeep_bencode::ByteBuffer> metainfo;
    if (const auto* bytes = std::get_if<swarmkeep::session::AddTorrentFileBytes>(&source)) {
        metainfo = bytes->bytes;
    }
    // Counted before the engine can list the torrent, and ended on every way out.
    struct Unrecorded {
        std::weak_ptr<Service> service;
        bool recorded = false;
        ~Unrecorded() {
            if (const auto self = service.lock(); self && !recorded) {
                self->end_add_record(std::nullopt);
            }
        }
    } unrecorded;
    if (const auto self = weak.lock()) {
        self->begin_add_record();
        unrecorded.service = weak;
    }
    // Stored before the engine can store the torrent (see AddIntents), and let go
    // of however the add ends.
    struct Intended {
        std::shared_ptr<AddIntents> intents;
        std::string info_hash;
        ~Intended() {
            if (intents) {
                intents->ended(info_hash);
            }
        }
    } intended;
    if (intent) {
        if (const auto self = weak.lock()) {
            intended.intents = self->m_add_intents;
            intended.info_hash = intent->first;
            auto stored =
                self->m_add_intents->store(self->m_runtime->blocking_pool(), intent->first, std::move(intent->second));
            co_await std::move(stored);
        }
    }
    auto outcome = co_await engine->add_torrent(std::move(source), std::move(params));
    auto self = weak.lock();
    if (!self) {
        co_return AddAnswer{.kind = AddAnswer::Kind::failed, .error = "the torrent service has stopped"};
    }
    if (!outcome) {
        self->report_error(UserMessage::keyed("error_add_torrent_failed", named(subject, outcome.error().chain())));
        co_return AddAnswer{.kind = AddAnswer::Kind::failed, .error = outcome.error().chain(), .reported = true};
    }
    AddAnswer answer;
    if (auto* added = std::get_if<swarmkeep::session::AddedTorrent>(&*outcome)) {
        // The engine has stored the torrent in its session folder by now.
        answer.info_hash = info_hash_text(added->handle);
        swarmkeep::session::crash_seam("add stored");
        if (auto hold = self->m_hold_add_record) {
            // Named operands: g++ 12 destroys temporaries inside a co_await expression twice.
            auto held = [hold, hash = answer.info_hash] { hold(hash); };
            auto waited = swarmkeep::runtime::spawn_blocking(self->m_runtime->blocking_pool(), std::move(held));
            co_await std::move(waited);
        }
        unrecorded.recorded = true;
        answer.record_error = self->record_engine_add(answer.info_hash, from_magnet ? magnet_text : std::nullopt,
                                                      options, add_order, added->handle)
                                  .value_or(std::string());
        swarmkeep::session::crash_seam("add recorded");
        // Announced as added now, not on the watcher's next look.
        self->watch_added(added->handle);
        if (metainfo && self->m_http_client) {
            const auto executor = co_await asio::this_coro::executor;
            webseed::start_web_seeds(engine, executor, added->handle, *metainfo, *self->m_http_client,
                                     self->m_seed_board);
        }
    } else if (auto* present = std::get_if<swarmkeep::session::AlreadyPresent>(&*outcome)) {
        const std::string name = torrent_name(present->handle);
        log::info(log_target, "already in the session, not added again: {}", name);
        self->emit(event::TorrentsDuplicate{info_hash_text(present->handle), name});
        answer.kind = AddAnswer::Kind::already_present;
        answer.info_hash = info_hash_text(present->handle);
        // A torrent whose own add is still writing its rows is answered once they
        // are written: what the caller stores next (tags, limits) needs them.
        unrecorded.recorded = true;
        self->end_add_record(std::nullopt);
        co_await self->wait_for_record(answer.info_hash);
    }
    co_return answer;
}

namespace {

// A waiting change that only says the rows are written; the semaphore is a
// parameter, so it lives in the step's own frame.
asio::awaitable<void> release_waiter(std::shared_ptr<swarmkeep::runtime::AsyncSemaphore> written) {
    written->release();
    co_return;
}

}  // namespace

asio::awaitable<void> Service::wait_for_record(const std::string& info_hash) {
    auto written = std::make_shared<swarmkeep::runtime::AsyncSemaphore>(0);
    {
        auto& adds = *m_adds_recording;
        const std::lock_guard lock(adds.lock);
        if (adds.adds == 0) {
            co_return;
        }
        {
            const std::lock_guard held(m_records->lock);
            const auto it = m_records->map.find(info_hash);
            if (it != m_records->map.end() && !it->second.made_by_watcher) {
                co_return;
            }
        }
        // Released with the changes that wait for the same rows (see AddsBeingRecorded).
        adds.waiting[info_hash].changes.push_back([written] { return release_waiter(written); });
    }
    co_await written->acquire();
}

namespace {

asio::awaitable<void> ignore_answer(asio::awaitable<AddAnswer> add) { (void)co_await std::move(add); }

}  // namespace

void Service::start_add_task(asio::awaitable<AddAnswer> add) {
    spawn_operation("add_torrent", ignore_answer(std::move(add)));
}

std::optional<std::string> Service::save_pending_magnets() {
    std::string text;
    {
        const std::lock_guard lock(m_pending->lock);
        for (const auto& [hash, entry] : m_pending->map) {
            if (!text.empty()) {
                text += ',';
            }
            text += hash;
            text += (entry.resolve_task || !entry.error.empty()) ? ":1" : ":0";
        }
    }
    auto written = db::put_persistent_object(m_database, "session.pending_magnets", text);
    core::log_write_failure("persistent_object", "session.pending_magnets", written);
    if (!written) {
        return "could not store the waiting magnet links: " + written.error().chain();
    }
    return std::nullopt;
}

namespace {

asio::awaitable<void> resolve_pending(std::weak_ptr<Service> weak, swarmkeep::runtime::CancellationToken token,
                                      std::string normalized, std::string hash, std::string link,
                                      AddTorrentOptions options) {
    EnginePtr engine;
    swarmkeep::session::AddParams params;
    if (auto self = weak.lock()) {
        engine = self->engine();
        params = self->add_params(core::Configuration(self->database()), options);
    } else {
        co_return;
    }
    // Named operands: g++ 12 destroys temporaries inside a co_await expression twice.
    swarmkeep::session::AddSource source = swarmkeep::session::AddUrl{normalized};
    if (const auto hashes = v2::magnet_info_hashes(link); !hashes.v1 && hashes.v2) {
        // Its info dictionary is checked, and its pieces verified, by a v2 magnet
        // hook (this logs "resolving a v2-only magnet").
        source = v2::prepare_magnet_add(link, params);
    }
    auto add = engine->add_torrent(std::move(source), std::move(params));
    auto cancelled = token.cancelled();
    auto outcome = co_await (std::move(add) || std::move(cancelled));
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    if (outcome.index() == 1) {
        // A change that found the torrent in the engine just before the cancel waits no longer.
        self->run_changes_after_record(hash);
        co_return;
    }
    auto& result = std::get<0>(outcome);
    if (!result) {
        // An add that fails at once can beat the cancel that was already made.
        self->fail_pending_magnet(hash, result.error().chain(), token);
        co_return;
    }
    swarmkeep::TorrentHandle handle;
    bool duplicate = false;
    if (auto* added = std::get_if<swarmkeep::session::AddedTorrent>(&*result)) {
        handle = added->handle;
    } else if (auto* present = std::get_if<swarmkeep::session::AlreadyPresent>(&*result)) {
        handle = present->handle;
        duplicate = true;
    } else {
        co_return;
    }
    if (auto hold = self->add_record_hold()) {
        auto held = [hold, recorded = info_hash_text(handle)] { hold(recorded); };
        auto waited = swarmkeep::runtime::spawn_blocking(self->runtime().blocking_pool(), std::move(held));
        co_await std::move(waited);
    }
    if (!self->record_resolved_magnet(hash, link, options, handle, duplicate)) {
        // Removed while the engine fetched: take the torrent out again, files kept.
        self->run_changes_after_record(hash);
        self.reset();
        (void)co_await engine->delete_torrent(handle.id(), false);
        co_return;
    }
    self->save_pending_magnets();
    if (duplicate) {
        // The same torrent came in by another way (its .torrent, say) while this
        // link waited: the user is told, as for any other duplicate.
        const std::string name = torrent_name(handle);
        log::info(log_target, "already in the session, not added again: {}", name);
        self->emit(event::TorrentsDuplicate{info_hash_text(handle), name});
    }
    log::info(log_target, "magnet metadata arrived: {}", handle.name().value_or(""));
    self->wake_watcher();
}

}  // namespace

std::optional<std::string> Service::start_pending_magnet(const std::string& info_hash) {
    std::string link;
    AddTorrentOptions options;
    {
        const std::lock_guard lock(m_pending->lock);
        auto it = m_pending->map.find(info_hash);
        if (it == m_pending->map.end()) {
            return std::nullopt;
        }
        if (it->second.resolve_task) {
            it->second.resolve_task->cancel();
            it->second.resolve_task.reset();
        }
        it->second.error.clear();
        link = it->second.link;
        options = it->second.options;
    }
    const std::string normalized = normalize_magnet(link, info_hash);
    // Ended with the service's tasks at a stop: the engine's peer sources close
    // as it stops, which is no failure of the add (the magnet waits again at the
    // next start) and must not be reported as one.
    const swarmkeep::runtime::CancellationToken token = m_tasks.child();
    {
        const std::lock_guard lock(m_pending->lock);
        auto it = m_pending->map.find(info_hash);
        if (it == m_pending->map.end()) {
            return std::nullopt;
        }
        if (it->second.resolve_task) {
            it->second.resolve_task->cancel();
        }
        it->second.resolve_task = token;
    }
    spawn_operation("resolve_magnet", resolve_pending(weak_from_this(), token, normalized, info_hash, link, options));
    return save_pending_magnets();
}

void Service::fail_pending_magnet(const std::string& info_hash, const std::string& error,
                                  const swarmkeep::runtime::CancellationToken& resolve) {
    std::string name = info_hash;
    {
        // Tokens are cancelled under this lock before they are replaced, so one
        // not cancelled here is still the entry's own.
        const std::lock_guard lock(m_pending->lock);
        if (resolve.is_cancelled()) {
            return;
        }
        if (auto it = m_pending->map.find(info_hash); it != m_pending->map.end()) {
            it->second.resolve_task.reset();
            it->second.error = error;
            name = it->second.name;
        }
    }
    save_pending_magnets();
    report_error(UserMessage::keyed("error_add_torrent_failed", named(name, error)));
}

namespace {

asio::awaitable<void> fetch_metadata(EnginePtr engine, swarmkeep::runtime::CancellationToken token,
                                     swarmkeep::session::AddSource source, swarmkeep::session::AddParams params,
                                     std::string text, std::shared_ptr<MagnetMetadataResults> results) {
    auto add = engine->add_torrent(std::move(source), std::move(params));
    auto cancelled = token.cancelled();
    auto outcome = co_await (std::move(add) || std::move(cancelled));
    if (outcome.index() == 1) {
        co_return;
    }
    auto& result = std::get<0>(outcome);
    MagnetMetadataResult answer{.text = std::move(text), .torrent_bytes = std::nullopt};
    if (!result) {
        log::warn(log_target, "magnet metadata resolve failed: {}", result.error().chain());
    } else if (const auto* listed = std::get_if<swarmkeep::session::ListedOnly>(&*result); listed && listed->metadata) {
        answer.torrent_bytes = listed->metadata->torrent_bytes();
    }
    const std::lock_guard lock(results->lock);
    results->list.push_back(std::move(answer));
}

}  // namespace

swarmkeep::runtime::CancellationToken Service::fetch_magnet_metadata(const std::string& text,
                                                                     std::shared_ptr<MagnetMetadataResults> results) {
    swarmkeep::session::AddParams params;
    params.list_only = true;
    // The link the engine can resolve, with a fresh v2 hook for a v2-only link.
    auto source = v2::prepare_magnet_add(text, params);
    auto token = m_tasks.child();
    spawn_operation("fetch_magnet_metadata",
                    fetch_metadata(engine(), token, std::move(source), std::move(params), text, std::move(results)));
    return token;
}

}  // namespace bittorrent::session
