// Building and merging a torrent's peer sources; the tracker registries.
#include "session/peer_sources.hpp"

#include <algorithm>
#include <set>

#include <boost/url/parse.hpp>

#include "swarmkeep/base/log.hpp"
#include "swarmkeep/dht/dht.hpp"
#include "swarmkeep/tracker/tracker_comms.hpp"
#include "swarmkeep/tracker/udp_client.hpp"

namespace swarmkeep::session {

namespace asio = boost::asio;
namespace tc = swarmkeep_tracker_comms;

namespace {

// Turns given peers, DHT, local discovery and trackers into one stream of peer records, each
// tagged with its origin. make_peer_rx builds the sources for each info hash and merges them;
// where a stream needs feeding, a producer coroutine runs until its source ends or a send fails.
// The registries hold each torrent's tracker tiers and status table under two separate mutexes,
// and both are read when a torrent's tracker client is started. compute_tracker_tiers works out
// tiers from the metainfo and the trackers given with an add.
constexpr std::string_view k_target = "swarmkeep::session";

// The parse result is only a view into text; copying it into an owning url lets it outlive the
// caller's string. A text without a scheme gives none.
std::optional<boost::urls::url> parse_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return std::nullopt;
    }
    return boost::urls::url(*parsed);
}

// Decodes every code point instead of looking at byte patterns alone, because overlong forms,
// surrogates and values above 0x10FFFF have well-formed patterns too.
bool valid_utf8(swarmkeep_bencode::ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // len counts the lead byte, so a sequence cut off by the end of the input is refused
        // before the loop below could read past it.
        if (i + len > bytes.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            if ((d & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        // The bytes C3 A9 decode to 0xE9 and pass. C0 80 decodes to 0, which fits in one byte, so
        // it is refused as overlong.
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// The URL text after parsing, or none for a text that is not a URL.
std::optional<std::string> url_text(std::string_view text) {
    auto url = parse_url(text);
    if (!url) {
        return std::nullopt;
    }
    return std::string(url->buffer());
}

// Texts that are not URLs are dropped silently; order and duplicates stay, and the result may be
// empty.
std::vector<std::string> tier_of_texts(const std::vector<std::string>& texts) {
    std::vector<std::string> tier;
    for (const auto& t : texts) {
        if (auto u = url_text(t)) {
            tier.push_back(std::move(*u));
        }
    }
    return tier;
}

// Compares text exactly, so both sides must have gone through url_text first.
bool in_any_tier(const TrackerRegistries::Tiers& tiers, const std::string& url) {
    return std::any_of(tiers.begin(), tiers.end(),
                       [&](const auto& tier) { return std::find(tier.begin(), tier.end(), url) != tier.end(); });
}

// Producers are coroutine functions, not capturing lambdas (g++ 12 can destroy a
// coroutine lambda's captures twice).
asio::awaitable<void> forward_tagged(std::shared_ptr<AddrStream> source, PeerOrigin origin,
                                     runtime::ItemSender<PeerRecord> tx) {
    // The coroutine's own shared_ptr keeps the source alive across each suspension. A failed send
    // ends the loop, as nobody takes the records any more.
    while (auto addr = co_await source->next()) {
        PeerRecord record{*addr, origin};
        if (!co_await tx.send(std::move(record))) {
            co_return;
        }
    }
}

asio::awaitable<void> forward_records(std::shared_ptr<PeerRx> source, runtime::ItemSender<PeerRecord> tx) {
    while (auto record = co_await source->next()) {
        if (!co_await tx.send(std::move(*record))) {
            co_return;
        }
    }
}

// The list is taken by value so that the coroutine frame owns it while sends are waiting.
asio::awaitable<void> send_list(std::vector<PeerRecord> records, runtime::ItemSender<PeerRecord> tx) {
    for (auto& record : records) {
        if (!co_await tx.send(std::move(record))) {
            co_return;
        }
    }
}

}  // namespace

// Torrents set one after another with equal tiers share one stored object. Only the latest value
// is compared: setting A, A, B stores two objects, while A, B, A stores three. The shared object
// is const, so a later change for one torrent replaces its pointer and leaves the others as they
// were. Empty tiers remove the entry.
void TrackerRegistries::set_tiers(const Id20& info_hash, Tiers tiers) {
    const std::lock_guard lock(m_tiers_mutex);
    if (tiers.empty()) {
        m_tiers.erase(info_hash);
        return;
    }
    if (!m_last_tiers || *m_last_tiers != tiers) {
        m_last_tiers = std::make_shared<const Tiers>(std::move(tiers));
    }
    m_tiers[info_hash] = m_last_tiers;
}

// Returns a copy made under the lock, so the caller can go through it while other threads set
// tiers.
TrackerRegistries::Tiers TrackerRegistries::tracker_tiers_of(const Id20& info_hash) const {
    const std::lock_guard lock(m_tiers_mutex);
    auto it = m_tiers.find(info_hash);
    return it == m_tiers.end() ? Tiers{} : *it->second;
}

// Creates the table on first request and returns the same one afterwards, so what a tracker client
// writes is what the snapshot methods read. The lock is exclusive because the lookup may insert.
std::shared_ptr<tc::TrackerStatusTable> TrackerRegistries::status_table(const Id20& info_hash) {
    const std::lock_guard lock(m_status_mutex);
    auto& table = m_status[info_hash];
    if (!table) {
        table = std::make_shared<tc::TrackerStatusTable>();
    }
    return table;
}

// Unlike status_table it never inserts: an unknown torrent gives null. The returned pointer keeps
// the table alive once the lock is released.
std::shared_ptr<tc::TrackerStatusTable> TrackerRegistries::table_of(const Id20& info_hash) const {
    // Shared, and held only for the lookup: the torrent list asks for every
    // torrent's counts, from several threads at once in a large collection.
    const std::shared_lock lock(m_status_mutex);
    const auto it = m_status.find(info_hash);
    return it == m_status.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, tc::TrackerStatus>> TrackerRegistries::tracker_status_snapshot(
    const Id20& info_hash) const {
    const auto table = table_of(info_hash);
    if (!table) {
        return {};
    }
    auto entries = table->snapshot();
    return {std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end())};
}

swarmkeep_tracker_comms::SwarmCounts TrackerRegistries::tracker_swarm_counts(const Id20& info_hash) const {
    const auto table = table_of(info_hash);
    return table ? table->swarm_counts() : swarmkeep_tracker_comms::SwarmCounts{};
}

// Without trackers, the metainfo's tiers stand, and tracker_tiers is not looked at. With both,
// tracker_tiers alone decides the result. With trackers only, they are merged into the metainfo's
// tiers: for [[A, B], [C]] and trackers B, D the result is [[A, B], [C], [D]], or [[B], [D]] when
// replace_trackers is set. Tiers left empty are dropped in each case.
TrackerRegistries::Tiers compute_tracker_tiers(
    const std::vector<std::vector<swarmkeep_bencode::ByteBuffer>>& announce_list,
    const std::optional<std::vector<std::string>>& trackers, bool replace_trackers,
    const std::optional<std::vector<std::vector<std::string>>>& tracker_tiers) {
    TrackerRegistries::Tiers listed;
    for (const auto& tier : announce_list) {
        std::vector<std::string> urls;
        for (const auto& entry : tier) {
            // Skips the bad entry only; the rest of its tier is still used.
            if (!valid_utf8(entry)) {
                continue;
            }
            const std::string_view text(reinterpret_cast<const char*>(entry.data()), entry.size());
            if (auto u = url_text(text)) {
                urls.push_back(std::move(*u));
            }
        }
        if (!urls.empty()) {
            listed.push_back(std::move(urls));
        }
    }
    if (!trackers) {
        return listed;
    }
    const std::vector<std::string> given = tier_of_texts(*trackers);
    if (tracker_tiers) {
        TrackerRegistries::Tiers out;
        for (const auto& tier : *tracker_tiers) {
            auto urls = tier_of_texts(tier);
            if (!urls.empty()) {
                out.push_back(std::move(urls));
            }
        }
        return out;
    }
    // Listed trackers that were also given keep their tier and place, so replacing does not
    // flatten the order of the metainfo.
    if (replace_trackers) {
        TrackerRegistries::Tiers kept;
        for (auto& tier : listed) {
            std::erase_if(
                tier, [&](const std::string& u) { return std::find(given.begin(), given.end(), u) == given.end(); });
            if (!tier.empty()) {
                kept.push_back(std::move(tier));
            }
        }
        listed = std::move(kept);
    }
    std::vector<std::string> extra;
    for (const auto& u : given) {
        // The second search drops repeats within the given list itself, so each new tracker enters
        // the last tier once.
        if (!in_any_tier(listed, u) && std::find(extra.begin(), extra.end(), u) == extra.end()) {
            extra.push_back(u);
        }
    }
    if (!extra.empty()) {
        listed.push_back(std::move(extra));
    }
    return listed;
}

// Falls back to default stats when there is no lookup or it does not find the torrent, so a caller
// always has something to announce.
tc::AnnounceStats TrackerStatsProvider::snapshot(const Id20& info_hash) const {
    if (m_lookup) {
        if (auto found = m_lookup(info_hash)) {
            return *found;
        }
    }
    log::trace(k_target, "can't find torrent in the session, using default stats info_hash={}", info_hash.to_hex());
    return tc::AnnounceStats{};
}

PeerRx peer_rx_from_records(std::vector<PeerRecord> records) {
    auto shared = std::make_shared<std::vector<PeerRecord>>(std::move(records));
    // Sized to the list but kept between 1 and peer_rx_capacity, so an empty list still gets a
    // channel with room for one.
    const std::size_t capacity = std::max<std::size_t>(1, std::min(shared->size(), peer_rx_capacity));
    return PeerRx(capacity, [shared](const runtime::ItemProducers<PeerRecord>& p) {
        // Moves the records out, so the shared list is used up by this one start.
        p.spawn(send_list(std::move(*shared), p.sender()));
    });
}

PeerRx peer_rx_from_list(std::vector<SocketAddr> addrs, PeerOrigin origin) {
    std::vector<PeerRecord> records;
    records.reserve(addrs.size());
    for (const auto& addr : addrs) {
        records.push_back(PeerRecord{addr, origin});
    }
    return peer_rx_from_records(std::move(records));
}

// Adds no producer and no token, so the result ends only when its source does; tag_stream is the
// form that can be cancelled from outside.
PeerRx tag_addresses(AddrStream source, PeerOrigin origin) {
    return PeerRx::mapped(std::move(source), [origin](SocketAddr addr) { return PeerRecord{addr, origin}; });
}

PeerRx tag_stream(AddrStream source, PeerOrigin origin, std::optional<runtime::CancellationToken> parent) {
    auto shared = std::make_shared<AddrStream>(std::move(source));
    return PeerRx(
        peer_rx_capacity,
        [shared, origin](const runtime::ItemProducers<PeerRecord>& p) {
            p.spawn(forward_tagged(shared, origin, p.sender()));
        },
        std::move(parent));
}

std::optional<PeerRx> merge_peer_streams(std::vector<PeerRx> streams,
                                         std::optional<runtime::CancellationToken> parent) {
    if (streams.empty()) {
        return std::nullopt;
    }
    // With a parent token even a single stream is wrapped, because the wrapper is what ends when
    // the token is cancelled.
    if (streams.size() == 1 && !parent) {
        return std::move(streams.front());
    }
    // One forwarder per input, all sending into one bounded channel: a waiting
    // sender is served in turn, so no input can starve the others.
    auto inputs = std::make_shared<std::vector<std::shared_ptr<PeerRx>>>();
    for (auto& s : streams) {
        inputs->push_back(std::make_shared<PeerRx>(std::move(s)));
    }
    return PeerRx(
        peer_rx_capacity,
        [inputs](const runtime::ItemProducers<PeerRecord>& p) {
            for (auto& input : *inputs) {
                p.spawn(forward_records(std::move(input), p.sender()));
            }
            // The pointers were moved into the forwarders, which now alone keep the input streams
            // alive.
            inputs->clear();
        },
        std::move(parent));
}

std::optional<PeerRx> make_peer_rx_for_info_hash(const PeerSourceContext& ctx, const Id20& info_hash,
                                                 std::vector<std::string> tracker_urls, bool announce,
                                                 std::optional<std::chrono::nanoseconds> force_interval,
                                                 std::vector<SocketAddr> initial_peers, bool is_private) {
    // Used for the DHT and local discovery, which get no port when announce is false; the tracker
    // client below takes its port from the context.
    const std::optional<std::uint16_t> port = announce ? ctx.announce_port : std::nullopt;
    std::vector<PeerRx> sources;
    // Noted before the move below, after which the vector no longer tells whether peers were
    // given.
    const bool initial_peers_given = !initial_peers.empty();
    if (initial_peers_given) {
        sources.push_back(peer_rx_from_list(std::move(initial_peers), PeerOrigin::Initial));
    }

    // Peers of a private torrent come from its tracker only (BEP 27).
    std::optional<AddrStream> dht_peers;
    std::optional<AddrStream> lsd_peers;
    std::optional<AddrStream> tracker_addrs;
    if (!is_private) {
        if (ctx.dht) {
            dht_peers.emplace(ctx.dht->get_peers(info_hash, port));
        }
        if (ctx.lsd) {
            lsd_peers.emplace(ctx.lsd->announce(info_hash, port));
        }
    }

    if (ctx.disable_trackers) {
        tracker_urls.clear();
    }
    // The session's own trackers are added for public torrents only, so a private torrent is never
    // announced to them through this list.
    if (is_private) {
        if (tracker_urls.size() > 1) {
            log::warn(k_target,
                      "private trackers are not fully implemented, so using only the first tracker info_hash={}",
                      info_hash.to_hex());
            tracker_urls.resize(1);
        }
    } else if (!ctx.disable_trackers) {
        tracker_urls.insert(tracker_urls.end(), ctx.trackers.begin(), ctx.trackers.end());
    }

    std::shared_ptr<tc::TrackerStatusTable> status;
    TrackerRegistries::Tiers stored;
    // The registry's table outlives this stream and can be read by others; without a registry, a
    // fresh one serves this tracker client alone.
    if (ctx.registries) {
        status = ctx.registries->status_table(info_hash);
        stored = ctx.registries->tracker_tiers_of(info_hash);
    } else {
        status = std::make_shared<tc::TrackerStatusTable>();
    }

    // The set removes repeats between the torrent's and the session's trackers, and leaves them in
    // text order rather than the order given.
    std::set<std::string> unique(tracker_urls.begin(), tracker_urls.end());
    std::vector<boost::urls::url> own;
    for (const auto& text : unique) {
        if (auto u = parse_url(text)) {
            own.push_back(std::move(*u));
        }
    }
    std::vector<std::vector<boost::urls::url>> stored_urls;
    for (const auto& tier : stored) {
        std::vector<boost::urls::url> urls;
        for (const auto& text : tier) {
            if (auto u = parse_url(text)) {
                urls.push_back(std::move(*u));
            }
        }
        stored_urls.push_back(std::move(urls));
    }
    const auto tiers = tc::tracker_comms::build_tiers(stored_urls, own);
    if (ctx.http_client && !tiers.empty()) {
        // A provider with a null lookup answers with default stats, so the client has a provider
        // either way.
        auto stats = ctx.announce_stats ? ctx.announce_stats : std::make_shared<const TrackerStatsProvider>(nullptr);
        tc::tracker_comms::StartOptions options;
        options.parent = ctx.cancellation_token;
        options.schedule = ctx.announce_schedule;
        options.queue = ctx.announce_queue;
        options.events = ctx.announce_events;
        auto tracker_peers =
            tc::tracker_comms::TrackerComms::start(info_hash, ctx.peer_id, tiers, std::move(stats), force_interval,
                                                   ctx.announce_port.value_or(default_tracker_port), *ctx.http_client,
                                                   ctx.udp_tracker_client, status, std::move(options));
        // No tracker stream is not an error here; the other sources are used without it.
        if (tracker_peers) {
            tracker_addrs = std::move(*tracker_peers);
        }
    }
    // The sources are tagged in place, without a stream of their own, so a source
    // alone must end with the session's token by itself: the tracker client's and
    // local discovery's do; a DHT search alone keeps a forwarding stream that ends
    // with it. Merged, every source ends with the merging stream.
    if (dht_peers && !tracker_addrs && !lsd_peers && !initial_peers_given) {
        return tag_stream(std::move(*dht_peers), PeerOrigin::Dht, ctx.cancellation_token);
    }
    if (dht_peers) {
        sources.push_back(tag_addresses(std::move(*dht_peers), PeerOrigin::Dht));
    }
    if (tracker_addrs) {
        sources.push_back(tag_addresses(std::move(*tracker_addrs), PeerOrigin::Tracker));
    }
    if (lsd_peers) {
        sources.push_back(tag_addresses(std::move(*lsd_peers), PeerOrigin::Lsd));
    }
    // Merging one source alone would only add a stream, which a large collection
    // pays once per torrent.
    if (sources.size() == 1 && !initial_peers_given) {
        return std::move(sources.front());
    }
    // Initial peers come from a list stream that has no token, so even alone they pass through the
    // merge, which gives them the session's. With no source at all the result is none.
    return merge_peer_streams(std::move(sources), ctx.cancellation_token);
}

std::optional<PeerRx> make_peer_rx(const PeerSourceContext& ctx, const TorrentPeerSourceInfo& torrent, bool announce) {
    std::vector<PeerRx> streams;
    // Initial peers go in with this hash only; the second call passes an empty list, so a torrent
    // with both hashes does not deliver them twice.
    if (auto v1 = make_peer_rx_for_info_hash(ctx, torrent.info_hash_v1, torrent.trackers, announce,
                                             torrent.force_interval, torrent.initial_peers, torrent.is_private)) {
        streams.push_back(std::move(*v1));
    }
    if (torrent.info_hash_v2) {
        // BEP 52: the DHT and trackers know a v2 swarm by the first 20 bytes of its hash.
        std::array<std::byte, 20> truncated{};
        std::copy_n(torrent.info_hash_v2->array().begin(), 20, truncated.begin());
        if (auto v2 = make_peer_rx_for_info_hash(ctx, Id20(truncated), torrent.trackers, announce,
                                                 torrent.force_interval, {}, torrent.is_private)) {
            streams.push_back(std::move(*v2));
        }
    }
    // Needs no token, as the streams above already end with the session's. A torrent with one hash
    // gets its stream back unwrapped.
    return merge_peer_streams(std::move(streams));
}

}  // namespace swarmkeep::session
