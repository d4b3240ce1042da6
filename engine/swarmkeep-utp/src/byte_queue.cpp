// Block FIFO of bytes.
#include "swarmkeep/utp/detail/byte_queue.hpp"

#include <algorithm>
#include <cstring>

namespace swarmkeep_utp::detail {

void ByteQueue::push(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        if (m_blocks.empty() || m_blocks.back().end == block_size) {
            m_blocks.push_back(Block{std::make_unique_for_overwrite<std::byte[]>(block_size), 0});
        }
        Block& b = m_blocks.back();
        const std::size_t n = std::min(bytes.size(), block_size - b.end);
        std::memcpy(b.data.get() + b.end, bytes.data(), n);
        b.end += n;
        m_size += n;
        bytes = bytes.subspan(n);
    }
}

std::size_t ByteQueue::peek(std::span<std::byte> out) const noexcept {
    std::size_t copied = 0;
    std::size_t offset = m_front_offset;
    for (const Block& b : m_blocks) {
        if (copied == out.size()) {
            break;
        }
        const std::size_t n = std::min(out.size() - copied, b.end - offset);
        std::memcpy(out.data() + copied, b.data.get() + offset, n);
        copied += n;
        offset = 0;
    }
    return copied;
}

void ByteQueue::pop(std::size_t n) noexcept {
    n = std::min(n, m_size);
    m_size -= n;
    while (n > 0) {
        Block& b = m_blocks.front();
        const std::size_t avail = b.end - m_front_offset;
        if (n < avail) {
            m_front_offset += n;
            break;
        }
        n -= avail;
        m_blocks.pop_front();
        m_front_offset = 0;
    }
    if (m_size == 0 && !m_blocks.empty()) {
        // Keep one block for reuse; start it over.
        m_blocks.resize(1);
        m_blocks.front().end = 0;
        m_front_offset = 0;
    }
}

std::size_t ByteQueue::read(std::span<std::byte> out) noexcept {
    const std::size_t n = peek(out);
    pop(n);
    return n;
}

void ByteQueue::clear() noexcept {
    m_blocks.clear();
    m_front_offset = 0;
    m_size = 0;
}

}  // namespace swarmkeep_utp::detail
