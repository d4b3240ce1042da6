// The HTTP tracker protocol's two formats (BEP 3, compact peers of BEP 23, IPv6
// peers of BEP 7): the announce query string and the bencoded reply. Pure
// functions, no I/O; the reply is read in place and refers into the body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/bencode/bytes.hpp"
#include "swarmkeep/dualstack_sockets/socket_addr.hpp"

namespace swarmkeep_tracker_comms {

using swarmkeep::base::Result;
using swarmkeep_bencode::ByteView;
using swarmkeep_dualstack_sockets::IpAddr;
using swarmkeep_dualstack_sockets::SocketAddr;

enum class AnnounceEvent : unsigned char { Started, Stopped, Completed };

// "started", "stopped", "completed".
[[nodiscard]] std::string_view event_name(AnnounceEvent event) noexcept;

// One announce's parameters; the ids are borrowed for the attempt.
struct AnnounceQuery {
    ByteView info_hash;  // 20 bytes
    ByteView peer_id;    // 20 bytes
    std::optional<AnnounceEvent> event;
    std::uint16_t port = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t left = 0;
    bool compact = true;
    bool no_peer_id = false;
    std::optional<IpAddr> ip;
    std::optional<std::uint64_t> numwant;
    std::optional<std::uint32_t> key;
    std::optional<std::string> trackerid;

    // "info_hash=...&peer_id=...[&event=...]&port=...&uploaded=...&downloaded=...&left=...
    // &compact=1&no_peer_id=0[&ip=...][&numwant=...][&key=...][&trackerid=...]", no "?".
    [[nodiscard]] std::string as_querystring() const;
};

// Bytes for a query: letters, digits and "-._~" as they are, all else %XX (upper case).
[[nodiscard]] std::string percent_encode(ByteView bytes);

// The tracker URL with query in front of its own query ("&" between them); the
// fragment and everything before the query stay as they are.
[[nodiscard]] std::string announce_url(std::string_view tracker_url, std::string_view query);

// A peer list as the reply gives it: a compact byte string of fixed-size entries
// (6 bytes under "peers", 18 under "peers6"; a short tail is ignored) or a list of
// dictionaries turned into addresses.
class PeerList {
public:
    static PeerList compact(ByteView bytes, std::size_t entry_size) noexcept;
    static PeerList dict(std::vector<SocketAddr> addrs);

    [[nodiscard]] std::size_t size() const noexcept;
    // The i-th address (i < size()); compact entries are read on demand.
    [[nodiscard]] SocketAddr at(std::size_t i) const noexcept;

private:
    PeerList() = default;
    ByteView m_compact;
    std::size_t m_entry_size = 6;
    std::vector<SocketAddr> m_dict;
    bool m_is_dict = false;
};

// A successful announce reply. Views refer into the body it was read from.
struct TrackerResponse {
    std::optional<ByteView> warning_message;
    std::uint64_t complete = 0;
    std::uint64_t interval = 0;
    std::optional<std::uint64_t> min_interval;
    std::optional<ByteView> tracker_id;
    std::uint64_t incomplete = 0;
    PeerList peers = PeerList::compact({}, 6);
    PeerList peers6 = PeerList::compact({}, 18);
};

// The reply, read from the first byte of body; bytes after the top-level dictionary
// are ignored. Fails with the bencode reader's error or with the key at fault.
[[nodiscard]] Result<TrackerResponse> parse_tracker_response(ByteView body);

// The "failure reason" when the body is a dictionary that has one as a byte string.
[[nodiscard]] std::optional<ByteView> parse_tracker_error(ByteView body);

// Bytes shown as text: themselves when UTF-8, else "<N bytes, all zeroes>",
// "<N bytes, 0xhex>" (up to 20 bytes) or "<N bytes>".
[[nodiscard]] std::string display_bytes(ByteView bytes);

// Re-announce wait after a good reply. "interval" is what the tracker asks for;
// "min interval" may lengthen it but never shortens it; anything below
// min_http_announce_interval (0 included) is raised to it.
inline constexpr std::chrono::seconds min_http_announce_interval{60};
[[nodiscard]] std::chrono::nanoseconds choose_interval(const TrackerResponse& response) noexcept;

// Longest announce reply read; longer ones fail.
inline constexpr std::size_t max_tracker_response_bytes = 2 * 1024 * 1024;

}  // namespace swarmkeep_tracker_comms
