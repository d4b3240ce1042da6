// The blocks one peer asked us for that are not yet handed to its connection's
// stream, oldest first: what the limit on a peer's queued requests counts. A
// request the peer cancelled stops counting at once; its block still goes out (a
// piece is a valid answer to a cancelled request) and leaves the queue then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "swarmkeep/chunk_info.hpp"

namespace swarmkeep::torrent_state::live {

class RequestedUploads {
public:
    enum class Added : std::uint8_t {
        Queued,
        // The peer already has `limit` requests queued that it did not cancel.
        OverLimit,
        // Cancelled requests whose blocks still wait fill the queue to twice
        // `limit`: a peer that keeps asking and cancelling faster than it reads.
        OverCapacity,
    };

    explicit RequestedUploads(std::uint32_t limit) noexcept : m_limit(limit) {}

    Added add(const ChunkInfo& chunk);
    // The oldest queued request for these bytes stops counting; false when there
    // is none (already sent, or never asked).
    bool cancel(std::uint32_t index, std::uint32_t begin, std::uint32_t length);
    // The block went to the stream: its request leaves the queue (a block that
    // was never queued changes nothing).
    void sent(const ChunkInfo& chunk);

    // Queued requests the peer did not cancel.
    [[nodiscard]] std::uint32_t counted() const noexcept { return m_counted; }
    // Every request still in the queue, cancelled ones included.
    [[nodiscard]] std::size_t size() const noexcept { return m_size; }

private:
    enum class State : std::uint8_t { Counted, Cancelled, Sent };
    struct Entry {
        std::uint32_t index = 0;
        std::uint32_t begin = 0;
        std::uint32_t length = 0;
        State state = State::Counted;
    };

    Entry& at(std::size_t i) noexcept { return m_ring[(m_head + i) % m_ring.size()]; }
    void grow();

    std::uint32_t m_limit;
    // A ring that only grows, to the most the peer ever had queued.
    std::vector<Entry> m_ring;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
    std::uint32_t m_counted = 0;
};

}  // namespace swarmkeep::torrent_state::live
