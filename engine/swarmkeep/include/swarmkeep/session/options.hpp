// The one record that configures an engine session. The caller starts from the
// default record, sets what it needs and hands it to the session's start, which
// reads every field once: a changed option takes effect with the next session.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/bencode/id.hpp"
#include "swarmkeep/peer_connection/options.hpp"
#include "swarmkeep/runtime/cancellation.hpp"
#include "swarmkeep/session/option_types.hpp"
#include "swarmkeep/stream_transform.hpp"
#include "swarmkeep/torrent_id.hpp"

namespace swarmkeep::session {

// Outgoing connections. An unset `SessionOptions::connect` means TCP allowed,
// no proxy and the default peer-connection options.
struct ConnectionOptions {
    // Unset: the record's own defaults.
    std::optional<peer_connection::PeerConnectionOptions> peer_opts;
    // "socks5://" or "socks5h://", with an optional login; used for peers when
    // `proxy_peers` is on and for HTTP when `proxy_trackers` is on.
    std::optional<std::string> proxy_url;
    // Off forbids outgoing TCP (only uTP or the proxy remain).
    bool enable_tcp = true;
};

// A node that keeps its state across runs. Each unset part takes the node's
// default.
struct DhtPersistenceOptions {
    std::optional<std::filesystem::path> config_filename;
    std::optional<std::chrono::nanoseconds> dump_interval;
};

struct DhtOptions {
    // Handed to the node unchanged; unset: the node's built-in list.
    std::optional<std::vector<std::string>> bootstrap_addrs;
    // Unset: the node keeps no state across runs.
    std::optional<DhtPersistenceOptions> persistence;
    // UDP port; unset: any free port.
    std::optional<std::uint16_t> port;
};

// Where torrents are kept across runs ("session.json" and the per-torrent
// files). JSON is the only kind of store.
struct AddParams;
struct InterruptedReadd;

// Given the v1 info hash and stored .torrent bytes of a torrent being restored and
// the parameters it is about to be added with: sets what the store does not keep
// and the application does (the v2 hash answers, a piece checker, the tiers of
// edited trackers).
using RestoreHook = std::function<void(const swarmkeep_bencode::Id20& info_hash,
                                       const swarmkeep_bencode::ByteBuffer& torrent_bytes, AddParams& params)>;

struct SessionPersistenceConfig {
    // Unset: the engine's default per-user folder.
    std::optional<std::filesystem::path> folder;
    // Given the text of a session.json that cannot be read (a write cut off by a
    // crash, say), on a blocking thread: whether the application moved the file
    // aside, in which case the session starts without torrents instead of
    // failing. Null: such a file fails the start.
    std::function<bool(std::string_view text)> on_unreadable_index;
    // Finishes what the application did to a torrent's data between taking it out
    // and putting it back (a move, a folder rename) when a crash cut that short,
    // and gives the folder the torrent goes back into. Run at start on a blocking
    // thread, once per interrupted re-add, before the stored torrents are
    // restored. Null: the folder the take-out planned.
    std::function<std::filesystem::path(const InterruptedReadd& readd)> finish_readd;
};

using PeerId = std::array<std::byte, 20>;

struct SessionOptions {
    [[nodiscard]] static DhtOptions persistent_dht() {
        DhtOptions d;
        d.persistence.emplace();
        return d;
    }

    // Torrents checking their data at once; unset: 3.
    std::optional<std::size_t> concurrent_init_limit;
    // Permits of the blocking-work runner; unset: 8, and 0 counts as 1.
    std::optional<std::size_t> blocking_task_limit;
    // Live-peer limit of a torrent whose own options leave it unset.
    std::optional<std::size_t> default_peer_limit;
    // Unset: no listeners, no announce port, no port forwarding.
    std::optional<listen::ListenerOptions> listen;
    std::optional<ConnectionOptions> connect;
    // Every socket of the session is bound to this interface.
    std::optional<std::string> bind_device_name;
    // Sources of the IP block and allow lists ("file:" or HTTP(S) URLs).
    std::optional<std::string> blocklist_url;
    std::optional<std::string> allowlist_url;
    // Unset: "swarmkeep 9.1.0".
    std::optional<std::string> http_user_agent;
    // Unset: no node. The default is a persistent node with the node's own state
    // file and bootstrap nodes.
    std::optional<DhtOptions> dht = persistent_dht();
    // Unset: nothing is stored or restored.
    std::optional<SessionPersistenceConfig> persistence;
    // Added to a torrent's own trackers.
    std::unordered_set<std::string> trackers;
    // The session token; unset: the session makes one.
    std::optional<runtime::CancellationToken> cancellation_token;
    // 0 and 0 install no limiter at all.
    limits::ByteRates ratelimits;
    // Null: streams are used as they come.
    std::shared_ptr<const StreamTransform> outgoing_stream_transform;
    std::shared_ptr<const IncomingStreamTransform> incoming_stream_transform;
    // Null: restored torrents get no application hooks.
    RestoreHook restore_hook;
    // Called when a torrent has just verified its last wanted piece, on the thread
    // that verified it, so that the application need not poll to learn of it. Must
    // not block; null: nobody is told.
    std::function<void(TorrentId)> on_torrent_finished;
    // No torrent contacts any tracker and no default trackers are added.
    bool disable_trackers = false;
    // With the JSON store, also keep each torrent's piece bitfield.
    bool fastresume = false;
    // Unset: generated at start.
    std::optional<PeerId> peer_id;
    bool disable_lsd = false;
    // DHT on 0.0.0.0 instead of [::], and IPv6 peers skipped everywhere.
    bool ipv4_only = false;
    bool disable_pex = false;
    bool anonymous_mode = false;
    // Peers through `connect->proxy_url`.
    bool proxy_peers = false;
    // The session's HTTP client (trackers, IP lists, torrent URLs) through
    // `connect->proxy_url`.
    bool proxy_trackers = false;
    // The HTTP client's proxy URL uses "socks5h://" (names resolved by the proxy).
    bool proxy_hostnames = false;
};

}  // namespace swarmkeep::session
