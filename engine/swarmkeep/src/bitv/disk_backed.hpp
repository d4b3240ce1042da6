// A have-pieces bitfield kept in a file of the session folder: the bits live in
// memory and flush() hands a copy to a background flusher task, which writes the
// newest copy over the file at offset 0 and syncs it, opening the file for that
// write only. A failed write removes the file, so that the next start checks the
// torrent in full instead of trusting a partly written bitfield. The flusher starts
// with the first flush: a complete torrent that only seeds never changes its bits,
// and a large collection holds thousands of them.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bitv.hpp"
#include "bitv/pending_writes.hpp"
#include "spawn_utils.hpp"
#include "swarmkeep/base/error.hpp"

namespace swarmkeep::bitv {

namespace detail {
class SnapshotChannel;
}

// What the bitfields of one folder share: the folder, the runner their writes go
// through and the executor their flushers run on. Held once for a whole session
// folder rather than in each of its thousands of bitfields.
class BitvFolder {
public:
    // Keeps the executor's context watched: no flusher starts there once it shut down.
    // Writes are counted in `pending` when given.
    BitvFolder(std::filesystem::path folder, spawn_utils::BlockingRunner runner, boost::asio::any_io_executor executor,
               std::shared_ptr<PendingWrites> pending = nullptr);

    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return m_folder; }
    [[nodiscard]] const spawn_utils::BlockingRunner& runner() const noexcept { return m_runner; }
    [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return m_executor; }
    [[nodiscard]] bool context_gone() const noexcept { return m_context_gone->load(std::memory_order_acquire); }
    [[nodiscard]] const std::shared_ptr<PendingWrites>& pending() const noexcept { return m_pending; }

private:
    std::filesystem::path m_folder;
    spawn_utils::BlockingRunner m_runner;
    boost::asio::any_io_executor m_executor;
    std::shared_ptr<const std::atomic<bool>> m_context_gone;
    std::shared_ptr<PendingWrites> m_pending;
};

class DiskBackedBitV final : public PieceBitfield {
public:
    // Reads the whole file as the bits (8 per byte; "error reading " + the quoted
    // path), opens it for writing without creating or truncating it ("error opening "
    // + the quoted path) through the runner's limit, and keeps the calling
    // coroutine's executor for the flusher. The object must be released while that
    // executor still runs.
    static boost::asio::awaitable<base::Result<std::unique_ptr<DiskBackedBitV>>> open(
        std::filesystem::path path, spawn_utils::BlockingRunner runner);
    // The same for the file `name` of a shared folder record, whose runner and
    // executor it uses.
    static boost::asio::awaitable<base::Result<std::unique_ptr<DiskBackedBitV>>> open(
        std::shared_ptr<const BitvFolder> folder, std::string name);

    DiskBackedBitV(DiskBackedBitV&& other) noexcept;
    DiskBackedBitV& operator=(DiskBackedBitV&&) = delete;
    // Flushes once more unless the bits are those last flushed, or as read and never
    // flushed (WARN "error flushing bitv on drop: flusher task is dead" when the
    // flusher has ended), then lets the flusher end after its last write. A stopped
    // session's bitfield that goes late must not write its copy over the file that a
    // newer session of the same folder keeps by then.
    ~DiskBackedBitV() override;

    [[nodiscard]] const Bitfield& bits() const override { return m_bits; }
    [[nodiscard]] Bitfield& bits_mut() override {
        m_changed = true;
        return m_bits;
    }
    [[nodiscard]] std::unique_ptr<PieceBitfield> into_boxed() && override;
    // Queues a copy of the bits for the flusher, starting it the first time; "flusher
    // task is dead" once it ended or its executor went away.
    base::Status flush() override;
    base::Status flush_bits(const Bitfield& snapshot) override;

private:
    DiskBackedBitV(Bitfield bits, std::shared_ptr<const BitvFolder> folder, std::string name);
    // Queues the bits for the flusher, which starts with the first snapshot.
    bool send(const Bitfield& bits);
    [[nodiscard]] std::filesystem::path path() const { return m_folder->folder() / m_name; }

    Bitfield m_bits;
    std::shared_ptr<const BitvFolder> m_folder;
    // The file's name within the folder.
    std::string m_name;
    std::shared_ptr<detail::SnapshotChannel> m_channel;
    // The bits last queued for the flusher; none before the first flush (most
    // bitfields of a large collection of seeds are never flushed).
    std::unique_ptr<Bitfield> m_last_sent;
    bool m_changed = false;
    bool m_moved_from = false;
};

}  // namespace swarmkeep::bitv
