// Resolving a magnet: peer stream, metadata search, metadata and the peer source.
#include "session/resolve_magnet.hpp"

#include <variant>

#include <boost/asio/this_coro.hpp>

#include "dht_utils/fetch_metainfo.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/writer.hpp"

namespace swarmkeep::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view k_target = "swarmkeep::session";

// Starts from the session's options and lets the add override just the three timings below, each
// only where it is set; whatever else the add's options hold is not taken over.
peer_connection::PeerConnectionOptions merged_options(
    const peer_connection::PeerConnectionOptions& session,
    const std::optional<peer_connection::PeerConnectionOptions>& add) {
    peer_connection::PeerConnectionOptions out = session;
    if (add) {
        if (add->connect_timeout) {
            out.connect_timeout = add->connect_timeout;
        }
        if (add->read_write_timeout) {
            out.read_write_timeout = add->read_write_timeout;
        }
        if (add->keep_alive_interval) {
            out.keep_alive_interval = add->keep_alive_interval;
        }
    }
    return out;
}

}  // namespace

// Builds a metainfo around an info dictionary fetched from peers. The trackers all land in one
// tier: [a, b] gives announce a and announce-list [[a, b]]. The keys are written in sorted order,
// as bencoded dictionaries require.
base::Result<swarmkeep_bencode::ByteBuffer> torrent_file_from_info(const std::vector<std::string>& trackers,
                                                                   swarmkeep_bencode::ByteView info_bytes) {
    swarmkeep_bencode::ByteBuffer out;
    swarmkeep_bencode::Writer w(out);
    w.begin_dict().key("announce").string(trackers.empty() ? std::string_view() : std::string_view(trackers.front()));
    w.key("announce-list").begin_list().begin_list();
    for (const auto& t : trackers) {
        w.string(t);
    }
    w.end().end();
    // Copied byte for byte: the info hash is taken over exactly these bytes, so re-encoding them
    // could change it.
    w.key("info").raw(info_bytes).end();
    if (auto written = w.finish(); !written) {
        return std::unexpected(written.error());
    }
    return out;
}

// sources and fetch are held by reference across the awaits, so both must outlive the call.
asio::awaitable<base::Result<ResolvedMagnet>> resolve_magnet(const PeerSourceContext& sources,
                                                             const MetadataFetchContext& fetch, MagnetRequest request) {
    // A paused or list-only add still looks for peers, but without the DHT or local service
    // discovery announcing our port.
    const bool announce = !request.paused && !request.list_only;
    // Private is passed as false because that flag sits in the info dictionary, which is yet to be
    // fetched.
    auto stream =
        make_peer_rx_for_info_hash(sources, request.info_hash, request.trackers, announce, request.force_interval,
                                   request.initial_peers.value_or(std::vector<SocketAddr>{}), false);
    if (!stream) {
        co_return base::fail("no known way to resolve peers (no DHT, no trackers, no initial_peers)");
    }
    dht_utils::FetchParams params;
    params.peer_id = fetch.peer_id;
    params.info_hash = request.info_hash.array();
    params.options = merged_options(fetch.peer_options, request.peer_options);
    params.connector = fetch.connector;
    params.client_version = fetch.client_version;
    params.hook = request.hook;

    // The initial peers already come through the stream, tagged Initial.
    auto outcome = co_await dht_utils::fetch_metainfo_from_peers(std::move(params), {}, std::move(stream));
    auto* found = std::get_if<dht_utils::MetainfoFound>(&outcome);
    if (found == nullptr) {
        co_return base::fail("input address stream exhausted, no way to discover torrent metainfo");
    }
    log::trace(k_target, "received result from DHT info=<{} bytes>", found->info.info_bytes->size());

    // Refers to bytes owned through outcome, which therefore has to stay in place until create has
    // read them.
    const swarmkeep_bencode::ByteBuffer& info_bytes = *found->info.info_bytes;
    auto torrent_bytes = torrent_file_from_info(request.trackers, info_bytes);
    if (!torrent_bytes) {
        co_return std::unexpected(torrent_bytes.error());
    }
    auto metadata = TorrentMetadata::create(info_bytes, std::move(*torrent_bytes));
    if (!metadata) {
        co_return std::unexpected(metadata.error());
    }
    if (found->info.received) {
        // Peers asking for the metadata get the dictionary the torrent is known by.
        *metadata = (*metadata)->with_raw_info(found->info.received);
    }

    // The search took these peers off the stream. They go back as records with their origin, so
    // the torrent can try them too, and as plain addresses for the caller.
    std::vector<SocketAddr> seen;
    std::vector<PeerRecord> seen_records;
    seen.reserve(found->seen.size());
    for (const auto& [addr, origin] : found->seen) {
        log::trace(k_target, "seen peer={}", addr.to_string());
        seen.push_back(addr);
        seen_records.push_back(PeerRecord{addr, origin});
    }
    std::vector<PeerRx> parts;
    if (found->rest) {
        parts.push_back(std::move(*found->rest));
    }
    parts.push_back(peer_rx_from_records(std::move(seen_records)));
    // The record stream is always among the parts, even with no peers seen, so the merge yields a
    // stream and source can be dereferenced.
    auto source = merge_peer_streams(std::move(parts), sources.cancellation_token);
    co_return ResolvedMagnet{std::move(*metadata), std::move(*source), std::move(seen)};
}

}  // namespace swarmkeep::session
