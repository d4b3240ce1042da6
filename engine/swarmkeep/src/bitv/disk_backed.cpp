// The file-backed have-pieces bitfield and its flusher task.
#include "bitv/disk_backed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bitv/snapshot_channel.hpp"
#include "storage/filesystem/file_handle.hpp"
#include "storage/filesystem/opened_file.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace swarmkeep::bitv {

namespace {

namespace fs = swarmkeep::storage::filesystem;

constexpr std::string_view k_target = "swarmkeep::bitv";

base::Result<std::vector<std::uint8_t>> read_all(const fs::FileHandle& file) {
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return base::fail(base::Error::last_system());
        }
        if (n == 0) {
            return out;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

base::Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return base::fail(base::Error::last_system());
    }
    const fs::FileHandle file(fd);
    return read_all(file);
}

base::Result<fs::FileHandle> open_for_writing(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return base::fail(base::Error::last_system());
    }
    return fs::FileHandle(fd);
}

// The bytes of a bitfield file that can also be written; `not_writable` tells a
// file that was read but could not be opened for writing.
struct ReadOutcome {
    base::Result<std::vector<std::uint8_t>> bytes;
    bool not_writable = false;
};

ReadOutcome read_writable(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        const fs::FileHandle file(fd);
        return {read_all(file), false};
    }
    if (errno == ENOENT) {
        return {base::fail(base::Error::last_system()), false};
    }
    // Told apart the long way: unreadable, or readable but not writable.
    auto bytes = read_whole(path);
    if (!bytes) {
        return {std::move(bytes), false};
    }
    if (auto writable = open_for_writing(path); !writable) {
        return {std::unexpected(std::move(writable.error())), true};
    }
    return {std::move(bytes), false};
}

// Writes the snapshot over the file and syncs it. The file is opened for this write
// only, so that an idle torrent holds no descriptor for its bitfield. A file that
// cannot be opened (the process may be out of descriptors) is left as it is, still
// holding a whole older snapshot; only a failed write makes it untrustworthy.
base::Status write_and_sync(const std::filesystem::path& path, const Bitfield& snapshot) {
    auto file = open_for_writing(path);
    if (!file) {
        log::error(k_target, "error opening bitv: {} filename={}", file.error().chain(), base::debug_quoted_path(path));
        return {};
    }
    if (auto written = fs::opened_file::write_bitfield_image(*file, snapshot); !written) {
        return written;
    }
    if (auto synced = fs::sync_all(*file); !synced) {
        log::error(k_target, "error fsyncing bitv: {} filename={}", synced.error().chain(),
                   base::debug_quoted_path(path));
    }
    return {};
}

// The flusher's hold on its channel. However the task ends (also when its
// io_context goes with it, even before the task first ran), later flushes must
// learn that nobody writes them: a parameter goes with the frame in every case.
class ReceiverEnd {
public:
    explicit ReceiverEnd(std::shared_ptr<detail::SnapshotChannel> channel) : m_channel(std::move(channel)) {}
    ReceiverEnd(ReceiverEnd&& other) noexcept : m_channel(std::move(other.m_channel)) {}
    ReceiverEnd& operator=(ReceiverEnd&&) = delete;
    ~ReceiverEnd() {
        if (m_channel) {
            m_channel->close_receiver();
        }
    }
    [[nodiscard]] detail::SnapshotChannel& channel() const { return *m_channel; }

private:
    std::shared_ptr<detail::SnapshotChannel> m_channel;
};

// Marks the shutdown of an execution context for the bitfields whose flusher has
// not started there yet.
class ContextWatch final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;
    explicit ContextWatch(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
    [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& gone() const noexcept { return m_gone; }

private:
    void shutdown() override { m_gone->store(true, std::memory_order_release); }
    std::shared_ptr<std::atomic<bool>> m_gone = std::make_shared<std::atomic<bool>>(false);
};

boost::asio::execution_context::id ContextWatch::id;

boost::asio::awaitable<void> flusher(ReceiverEnd end, std::filesystem::path filename,
                                     spawn_utils::BlockingRunner runner) {
    detail::SnapshotChannel* const channel = &end.channel();
    // The snapshots taken and not yet written count as pending until the write
    // ends, also when the frame goes with its io_context.
    struct Taken {
        detail::SnapshotChannel* channel;
        std::size_t n = 0;
        void settle() { channel->done(std::exchange(n, 0)); }
        ~Taken() { settle(); }
    } taken{channel};
    for (;;) {
        std::optional<Bitfield> snapshot = co_await channel->receive();
        if (!snapshot) {
            break;
        }
        ++taken.n;
        // Snapshots sent while the last write ran collapse into the newest one.
        while (auto newer = channel->try_receive()) {
            snapshot = std::move(newer);
            ++taken.n;
        }
        // Jobs are named: g++ 12 destroys closure temporaries of a co_await twice.
        const auto write = [&filename, &snapshot] { return write_and_sync(filename, *snapshot); };
        base::Status written = co_await runner.run_blocking_limited(write);
        if (!written) {
            log::error(k_target, "error writing to bitv: {} filename={}", written.error().chain(),
                       base::debug_quoted_path(filename));
            const auto remove = [&filename]() -> base::Status {
                if (::unlink(filename.c_str()) != 0) {
                    return base::fail(base::Error::last_system());
                }
                return {};
            };
            base::Status removed = co_await runner.spawn_blocking(remove);
            if (!removed) {
                log::error(k_target, "error removing bitv: {} filename={}", removed.error().chain(),
                           base::debug_quoted_path(filename));
            }
            break;
        }
        taken.settle();
    }
}

}  // namespace

boost::asio::awaitable<bool> PendingWrites::drained(std::chrono::milliseconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (count() != 0) {
        if (std::chrono::steady_clock::now() >= until) {
            co_return false;
        }
        timer.expires_after(std::chrono::milliseconds(5));
        (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return true;
}

BitvFolder::BitvFolder(std::filesystem::path folder, spawn_utils::BlockingRunner runner,
                       boost::asio::any_io_executor executor, std::shared_ptr<PendingWrites> pending)
    : m_folder(std::move(folder)),
      m_runner(std::move(runner)),
      m_executor(std::move(executor)),
      m_context_gone(
          boost::asio::use_service<ContextWatch>(boost::asio::query(m_executor, boost::asio::execution::context))
              .gone()),
      m_pending(std::move(pending)) {}

DiskBackedBitV::DiskBackedBitV(Bitfield bits, std::shared_ptr<const BitvFolder> folder, std::string name)
    : m_bits(std::move(bits)), m_folder(std::move(folder)), m_name(std::move(name)) {}

DiskBackedBitV::DiskBackedBitV(DiskBackedBitV&& other) noexcept
    : m_bits(std::move(other.m_bits)),
      m_folder(std::move(other.m_folder)),
      m_name(std::move(other.m_name)),
      m_channel(std::move(other.m_channel)),
      m_last_sent(std::move(other.m_last_sent)),
      m_changed(other.m_changed),
      m_moved_from(std::exchange(other.m_moved_from, true)) {}

DiskBackedBitV::~DiskBackedBitV() {
    if (m_moved_from) {
        return;
    }
    if (!m_channel && !m_changed) {
        return;  // the file holds these very bits
    }
    if (m_last_sent && *m_last_sent == m_bits && !m_channel->receiver_closed()) {
        m_channel->close_sender();
        return;  // queued already: written by the flusher before it ends
    }
    if (!send(m_bits)) {
        log::warn(k_target, "error flushing bitv on drop: flusher task is dead");
    }
    if (m_channel) {
        m_channel->close_sender();
    }
}

std::unique_ptr<PieceBitfield> DiskBackedBitV::into_boxed() && {
    return std::unique_ptr<PieceBitfield>(new DiskBackedBitV(std::move(*this)));
}

bool DiskBackedBitV::send(const Bitfield& bits) {
    if (m_moved_from) {
        return false;
    }
    if (!m_channel) {
        if (m_folder->context_gone()) {
            return false;
        }
        m_channel = std::make_shared<detail::SnapshotChannel>(m_folder->pending());
        const std::filesystem::path file = path();
        std::string task_name = "DiskBackedBitV::flusher " + base::debug_quoted_path(file);
        boost::asio::co_spawn(m_folder->executor(), flusher(ReceiverEnd(m_channel), file, m_folder->runner()),
                              [task_name = std::move(task_name)](std::exception_ptr e) {
                                  if (!e) {
                                      return;
                                  }
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& ex) {
                                      log::error(k_target, "{} finished with error: {}", task_name, ex.what());
                                  } catch (...) {
                                      log::error(k_target, "{} finished with error: unknown exception", task_name);
                                  }
                              });
    }
    if (!m_channel->send(bits)) {
        return false;
    }
    if (m_last_sent) {
        *m_last_sent = bits;
    } else {
        m_last_sent = std::make_unique<Bitfield>(bits);
    }
    return true;
}

base::Status DiskBackedBitV::flush() {
    if (!send(m_bits)) {
        return base::fail("flusher task is dead");
    }
    return {};
}

base::Status DiskBackedBitV::flush_bits(const Bitfield& snapshot) {
    if (!send(snapshot)) {
        return base::fail("flusher task is dead");
    }
    return {};
}

boost::asio::awaitable<base::Result<std::unique_ptr<DiskBackedBitV>>> DiskBackedBitV::open(
    std::filesystem::path path, spawn_utils::BlockingRunner runner) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto folder = std::make_shared<const BitvFolder>(path.parent_path(), std::move(runner), std::move(executor));
    co_return co_await open(std::move(folder), path.filename().native());
}

boost::asio::awaitable<base::Result<std::unique_ptr<DiskBackedBitV>>> DiskBackedBitV::open(
    std::shared_ptr<const BitvFolder> folder, std::string name) {
    const std::filesystem::path path = folder->folder() / name;
    // Read, and learn that it can be written (each flush opens it again), in one
    // trip to the blocking pool: a restore opens one of these per torrent.
    const auto read = [&path] { return read_writable(path); };
    ReadOutcome bytes = co_await folder->runner().run_blocking_limited(read);
    if (!bytes.bytes) {
        co_return base::fail(
            std::move(bytes.bytes.error())
                .context((bytes.not_writable ? "error opening " : "error reading ") + base::debug_quoted_path(path)));
    }
    co_return std::unique_ptr<DiskBackedBitV>(
        new DiskBackedBitV(Bitfield::from_bytes(*bytes.bytes), std::move(folder), std::move(name)));
}

}  // namespace swarmkeep::bitv
