// The queue of one peer's requested uploads.
#include "torrent_state/live/requested_uploads.hpp"

#include <algorithm>

namespace swarmkeep::torrent_state::live {

RequestedUploads::Added RequestedUploads::add(const ChunkInfo& chunk) {
    if (m_counted >= m_limit) {
        return Added::OverLimit;
    }
    if (m_size >= std::size_t{2} * m_limit) {
        return Added::OverCapacity;
    }
    if (m_size == m_ring.size()) {
        grow();
    }
    at(m_size) = Entry{chunk.piece_index, chunk.offset, chunk.size, State::Counted};
    ++m_size;
    ++m_counted;
    return Added::Queued;
}

bool RequestedUploads::cancel(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
    for (std::size_t i = 0; i < m_size; ++i) {
        Entry& e = at(i);
        if (e.state == State::Counted && e.index == index && e.begin == begin && e.length == length) {
            e.state = State::Cancelled;
            --m_counted;
            return true;
        }
    }
    return false;
}

void RequestedUploads::sent(const ChunkInfo& chunk) {
    // Blocks go out in the order asked but for the few the upload queue let past
    // each other, so the search nearly always ends at the first entry.
    for (std::size_t i = 0; i < m_size; ++i) {
        Entry& e = at(i);
        if (e.state != State::Sent && e.index == chunk.piece_index && e.begin == chunk.offset &&
            e.length == chunk.size) {
            if (e.state == State::Counted) {
                --m_counted;
            }
            e.state = State::Sent;
            break;
        }
    }
    while (m_size > 0 && at(0).state == State::Sent) {
        m_head = (m_head + 1) % m_ring.size();
        --m_size;
    }
}

void RequestedUploads::grow() {
    std::vector<Entry> bigger(std::max<std::size_t>(64, m_ring.size() * 2));
    for (std::size_t i = 0; i < m_size; ++i) {
        bigger[i] = at(i);
    }
    m_ring = std::move(bigger);
    m_head = 0;
}

}  // namespace swarmkeep::torrent_state::live
