// A have-pieces bitfield kept in a file of the session folder: the bits live in
// memory and flush() hands a copy to a background flusher task, which writes the
// newest copy over the file at offset 0 and syncs it, opening the file for that
// write only. A failed write removes the file, so that the next start checks the
// torrent in full instead of trusting a partly written bitfield.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bitv.hpp"
#include "spawn_utils.hpp"
#include "swarmkeep/base/error.hpp"

namespace swarmkeep::bitv {

namespace detail {
class SnapshotChannel;
}

class DiskBackedBitV final : public PieceBitfield {
public:
    // Reads the whole file as the bits (8 per byte; "error reading " + the quoted
    // path), opens it for writing without creating or truncating it ("error opening "
    // + the quoted path) through the runner's limit, and starts the flusher on the
    // calling coroutine's executor. The object must be released while that executor
    // still runs.
    static boost::asio::awaitable<base::Result<std::unique_ptr<DiskBackedBitV>>> open(
        std::filesystem::path path, spawn_utils::BlockingRunner runner);

    DiskBackedBitV(DiskBackedBitV&& other) noexcept;
    DiskBackedBitV& operator=(DiskBackedBitV&&) = delete;
    // Flushes once more (WARN "error flushing bitv on drop: flusher task is dead"
    // when the flusher has ended), then lets the flusher end after its last write.
    ~DiskBackedBitV() override;

    [[nodiscard]] const Bitfield& bits() const override { return m_bits; }
    [[nodiscard]] Bitfield& bits_mut() override { return m_bits; }
    [[nodiscard]] std::unique_ptr<PieceBitfield> into_boxed() && override;
    // Queues a copy of the bits for the flusher; "flusher task is dead" once it ended.
    base::Status flush() override;

private:
    DiskBackedBitV(Bitfield bits, std::shared_ptr<detail::SnapshotChannel> channel);

    Bitfield m_bits;
    std::shared_ptr<detail::SnapshotChannel> m_channel;
};

}  // namespace swarmkeep::bitv
