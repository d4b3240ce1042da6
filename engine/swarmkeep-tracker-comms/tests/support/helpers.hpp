// Shared pieces of the tracker tests: a stats source, stream reading with a bound,
// reply builders and query readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "swarmkeep/dualstack_sockets/socket_addr.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/tracker/peer_stream.hpp"
#include "swarmkeep/tracker/records.hpp"

namespace tracker_test {

using swarmkeep_dualstack_sockets::SocketAddr;

// A host name that never resolves and never leaves the machine: its first label is
// longer than DNS allows, so the system resolver refuses it without asking a server.
inline const std::string k_unresolvable = std::string(64, 'x') + ".invalid";

class FixedStats final : public swarmkeep_tracker_comms::AnnounceStatsSource {
public:
    explicit FixedStats(swarmkeep_tracker_comms::AnnounceStats stats = {}) : m_stats(stats) {}
    [[nodiscard]] swarmkeep_tracker_comms::AnnounceStats snapshot(const swarmkeep_bencode::Id20&) const override {
        std::lock_guard lock(m_mutex);
        return m_stats;
    }
    void set(swarmkeep_tracker_comms::AnnounceStats stats) {
        std::lock_guard lock(m_mutex);
        m_stats = stats;
    }

private:
    mutable std::mutex m_mutex;
    swarmkeep_tracker_comms::AnnounceStats m_stats;
};

struct Next {
    enum class Kind { item, ended, timeout } kind;
    SocketAddr addr;
};

// The stream's next item, its end, or a timeout after bound (a safety net only).
Next next_within(swarmkeep::runtime::Runtime& rt, swarmkeep_tracker_comms::PeerStream& stream,
                 std::chrono::milliseconds bound = std::chrono::seconds(20));

// A stream kept open by a producer that only waits, with its sender taken out: for
// tests that run one announce loop by hand and read what it delivers.
struct OpenChannel {
    std::unique_ptr<swarmkeep_tracker_comms::PeerStream> stream;
    std::optional<swarmkeep_tracker_comms::PeerSender> sender;
};
OpenChannel open_channel(swarmkeep::runtime::Runtime& rt);

[[nodiscard]] boost::urls::url url(std::string_view text);
[[nodiscard]] SocketAddr addr(std::string_view text);

// 6-byte compact entry (BEP 23) / 18-byte entry (BEP 7).
[[nodiscard]] std::string compact(const SocketAddr& a);
// A bencoded byte string.
[[nodiscard]] std::string bstr(std::string_view bytes);
// A good announce reply: "d8:completei..e10:incompletei..e8:intervali..e5:peers..e".
[[nodiscard]] std::string reply(std::uint64_t interval, std::string_view compact_peers, std::uint64_t complete = 0,
                                std::uint64_t incomplete = 0);

// Polls pred until it holds (false when the bound passed first). For effects that
// only show in another thread's log or counters; never for timers.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(20));

// The query's key=value pairs (values as sent, still percent-encoded).
[[nodiscard]] std::map<std::string, std::string> query_of(std::string_view target);

}  // namespace tracker_test
