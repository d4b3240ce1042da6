// A FIFO of bytes held in fixed-size blocks: pushing copies in, reading copies
// out, and memory is taken only for what is queued.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <span>

namespace swarmkeep_utp::detail {

class ByteQueue {
public:
    static constexpr std::size_t block_size = 16384;

    [[nodiscard]] std::size_t size() const noexcept { return m_size; }
    [[nodiscard]] bool empty() const noexcept { return m_size == 0; }

    void push(std::span<const std::byte> bytes);
    // Copies up to out.size() bytes from the front without removing them; returns
    // how many were copied.
    std::size_t peek(std::span<std::byte> out) const noexcept;
    // Removes n bytes (at most size()) from the front.
    void pop(std::size_t n) noexcept;
    // peek, then pop what was copied.
    std::size_t read(std::span<std::byte> out) noexcept;
    void clear() noexcept;

private:
    struct Block {
        std::unique_ptr<std::byte[]> data;
        std::size_t end = 0;  // bytes written into the block
    };
    std::deque<Block> m_blocks;
    std::size_t m_front_offset = 0;  // bytes already consumed from the first block
    std::size_t m_size = 0;
};

}  // namespace swarmkeep_utp::detail
