// The file-backed have-pieces bitfield and its flusher task.
#include "bitv/disk_backed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "bitv/snapshot_channel.hpp"
#include "storage/filesystem/file_handle.hpp"
#include "storage/filesystem/opened_file.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace swarmkeep::bitv {

namespace {

namespace fs = swarmkeep::storage::filesystem;

constexpr std::string_view k_target = "swarmkeep::bitv";

base::Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return base::fail(base::Error::last_system());
    }
    const fs::FileHandle file(fd);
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

base::Result<fs::FileHandle> open_for_writing(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return base::fail(base::Error::last_system());
    }
    return fs::FileHandle(fd);
}

boost::asio::awaitable<void> flusher(std::shared_ptr<detail::SnapshotChannel> channel, fs::FileHandle file,
                                     std::filesystem::path filename, spawn_utils::BlockingRunner runner) {
    // However the task ends (also when its io_context goes with it while it waits),
    // later flushes must learn that nobody writes them.
    struct CloseReceiver {
        detail::SnapshotChannel& channel;
        ~CloseReceiver() { channel.close_receiver(); }
    } close_receiver{*channel};
    for (;;) {
        std::optional<Bitfield> snapshot = co_await channel->receive();
        if (!snapshot) {
            break;
        }
        // Snapshots sent while the last write ran collapse into the newest one.
        while (auto newer = channel->try_receive()) {
            snapshot = std::move(newer);
        }
        // Jobs are named: g++ 12 destroys closure temporaries of a co_await twice.
        const auto write = [&file, &snapshot] { return fs::opened_file::write_bitfield_image(file, *snapshot); };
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
        const auto sync = [&file] { return fs::sync_all(file); };
        base::Status synced = co_await runner.run_blocking_limited(sync);
        if (!synced) {
            log::error(k_target, "error fsyncing bitv: {} filename={}", synced.error().chain(),
                       base::debug_quoted_path(filename));
        }
    }
}

}  // namespace

DiskBackedBitV::DiskBackedBitV(Bitfield bits, std::shared_ptr<detail::SnapshotChannel> channel)
    : m_bits(std::move(bits)), m_channel(std::move(channel)) {}

DiskBackedBitV::DiskBackedBitV(DiskBackedBitV&& other) noexcept
    : m_bits(std::move(other.m_bits)), m_channel(std::move(other.m_channel)) {}

DiskBackedBitV::~DiskBackedBitV() {
    if (!m_channel) {
        return;  // moved from
    }
    if (!m_channel->send(m_bits)) {
        log::warn(k_target, "error flushing bitv on drop: flusher task is dead");
    }
    m_channel->close_sender();
}

std::unique_ptr<PieceBitfield> DiskBackedBitV::into_boxed() && {
    return std::unique_ptr<PieceBitfield>(new DiskBackedBitV(std::move(*this)));
}

base::Status DiskBackedBitV::flush() {
    if (!m_channel || !m_channel->send(m_bits)) {
        return base::fail("flusher task is dead");
    }
    return {};
}

boost::asio::awaitable<base::Result<std::unique_ptr<DiskBackedBitV>>> DiskBackedBitV::open(
    std::filesystem::path path, spawn_utils::BlockingRunner runner) {
    const auto read = [&path] { return read_whole(path); };
    base::Result<std::vector<std::uint8_t>> bytes = co_await runner.spawn_blocking(read);
    if (!bytes) {
        co_return base::fail(std::move(bytes.error()).context("error reading " + base::debug_quoted_path(path)));
    }
    const auto open_file = [&path] { return open_for_writing(path); };
    base::Result<fs::FileHandle> file = co_await runner.run_blocking_limited(open_file);
    if (!file) {
        co_return base::fail(std::move(file.error()).context("error opening " + base::debug_quoted_path(path)));
    }
    auto channel = std::make_shared<detail::SnapshotChannel>();
    const auto executor = co_await boost::asio::this_coro::executor;
    std::string task_name = "DiskBackedBitV::flusher " + base::debug_quoted_path(path);
    boost::asio::co_spawn(executor, flusher(channel, std::move(*file), path, runner),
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
    co_return std::unique_ptr<DiskBackedBitV>(new DiskBackedBitV(Bitfield::from_bytes(*bytes), std::move(channel)));
}

}  // namespace swarmkeep::bitv
