// The time limits of a peer connection. Each is optional; an absent one takes its
// default when the connection uses it.
#pragma once

#include <chrono>
#include <optional>

namespace swarmkeep::peer_connection {

using Duration = std::chrono::nanoseconds;

struct PeerConnectionOptions {
    static constexpr Duration default_connect_timeout = std::chrono::seconds(10);
    static constexpr Duration default_read_write_timeout = std::chrono::seconds(10);
    static constexpr Duration default_keep_alive_interval = std::chrono::seconds(120);

    // The whole connect attempt, the outgoing stream transform included.
    std::optional<Duration> connect_timeout;
    // Every single write, the reading of the peer's handshake and every refill of
    // the read buffer.
    std::optional<Duration> read_write_timeout;
    // Idle time of the writer before it sends a keep-alive.
    std::optional<Duration> keep_alive_interval;
    // Longest silence of the peer once the handshakes are done. Absent: the
    // keep-alive interval and a minute more, so that a peer that is only waiting
    // (choked, or for a rate-limited upload) and keeps to the usual two-minute
    // keep-alive is not dropped.
    std::optional<Duration> idle_timeout;

    [[nodiscard]] Duration connect_timeout_or_default() const noexcept {
        return connect_timeout.value_or(default_connect_timeout);
    }
    [[nodiscard]] Duration read_write_timeout_or_default() const noexcept {
        return read_write_timeout.value_or(default_read_write_timeout);
    }
    [[nodiscard]] Duration keep_alive_interval_or_default() const noexcept {
        return keep_alive_interval.value_or(default_keep_alive_interval);
    }
    [[nodiscard]] Duration idle_timeout_or_default() const noexcept {
        return idle_timeout.value_or(keep_alive_interval_or_default() + std::chrono::seconds(60));
    }
};

}  // namespace swarmkeep::peer_connection
