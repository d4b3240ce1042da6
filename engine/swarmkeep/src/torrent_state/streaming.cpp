// File streams over a torrent's verified pieces, and the registry that wakes them
// and publishes their read-ahead windows.
#include "torrent_state/streaming.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "spawn_utils.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/lengths.hpp"

namespace swarmkeep::torrent_state::streaming {

namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "swarmkeep::torrent_state::streaming";

// Saturates instead of truncating: a plain cast would turn a piece index of 2^32 into 0 and point
// a window at the torrent's start.
std::uint32_t clamp_u32(std::uint64_t v) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Wraps an error as the general kind; the one failure here that gets another kind is a seek to a
// target outside the file.
StreamError other(base::Error error) { return {StreamErrorKind::other, std::move(error)}; }

}  // namespace

// Works in absolute torrent bytes, then rounds the start down and the end up to whole pieces. With
// 4 MiB pieces, a file at 10 MiB of 100 MiB length and position 5 MiB, the bytes run from 15 to 47
// MiB, which gives first piece 3 and exclusive end 12.
StreamWindow stream_window(std::uint64_t file_offset, std::uint64_t file_length, std::uint64_t position,
                           std::uint32_t piece_length) noexcept {
    if (piece_length == 0) {
        return {};
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Addition that stops at the 64-bit maximum, so that huge offsets cannot wrap round to a small
    // start or end.
    auto add = [](std::uint64_t a, std::uint64_t b) { return a > max - b ? max : a + b; };
    const std::uint64_t start = add(file_offset, position);
    const std::uint64_t end = std::min(add(start, k_stream_window_bytes), add(file_offset, file_length));
    const std::uint32_t first = clamp_u32(start / piece_length);
    const std::uint32_t last_end = clamp_u32(end / piece_length + (end % piece_length != 0 ? 1 : 0));
    // For a position past the file's end the clipped end can lie before the start; the maximum
    // turns that into an empty window rather than a reversed one.
    return {first, std::max(first, last_end)};
}

PieceLengths PieceLengths::of(const Lengths& lengths) noexcept {
    return {lengths.piece_length(), lengths.last_piece_id(), lengths.last_piece_length()};
}

// Splits the absolute byte position into a piece index and an offset within that piece. With
// 16-byte pieces, last piece 2 and last length 5, absolute byte 35 is piece 2 at offset 3 with 2
// bytes remaining.
std::optional<CurrentPiece> current_piece(std::uint64_t file_offset, std::uint64_t position,
                                          const PieceLengths& lengths) noexcept {
    // Tests the sum for overflow before it is formed, and rules out the zero divisor that the
    // division and remainder below could not take.
    if (lengths.piece_length == 0 || file_offset > std::numeric_limits<std::uint64_t>::max() - position) {
        return std::nullopt;
    }
    const std::uint64_t absolute = file_offset + position;
    const std::uint64_t piece = absolute / lengths.piece_length;
    if (piece > lengths.last_piece_id) {
        return std::nullopt;
    }
    const auto offset = static_cast<std::uint32_t>(absolute % lengths.piece_length);
    // The last piece may be shorter than the others, so its own length bounds the offset. An
    // offset equal to the length still passes and leaves 0 bytes remaining.
    const std::uint32_t length = piece == lengths.last_piece_id ? lengths.last_piece_length : lengths.piece_length;
    if (offset > length) {
        return std::nullopt;
    }
    return CurrentPiece{static_cast<std::uint32_t>(piece), length - offset};
}

// ---------------------------------------------------------------------------------

StreamPermits::StreamPermits(const spawn_utils::BlockingRunner& runner, std::size_t permits)
    : m_runner(std::make_unique<spawn_utils::BlockingRunner>(runner)),
      m_open(std::make_unique<spawn_utils::AsyncSemaphore>(std::max<std::size_t>(permits, 1))),
      m_reads(std::make_unique<spawn_utils::AsyncSemaphore>(std::max<std::size_t>(permits / 2, 1))) {}

// Defined here because the header only forward-declares the pointed-to types, and destroying the
// unique pointers needs them complete.
StreamPermits::~StreamPermits() = default;

// ---------------------------------------------------------------------------------

namespace detail {

// The wake handle of one reader waiting for a piece. wake() may come from any
// thread, before or after the reader starts waiting: a wake-up given first is kept
// for the wait. A wait can be cancelled through its cancellation slot.
class Waker : public std::enable_shared_from_this<Waker> {
public:
    // Leaves a mark when nobody waits yet, so a piece that completes between the reader's have
    // test and its wait is not missed.
    void wake() { complete(boost::system::error_code{}, true); }

    // Suspends the caller until wake() or a cancellation, and returns an empty error code for a
    // wake-up or operation_aborted for a cancellation. The shared pointer parameter keeps the
    // waker alive during the wait, even after the registry has given up its own reference.
    static boost::asio::awaitable<boost::system::error_code> wait(std::shared_ptr<Waker> self) {
        auto initiate = [self](auto handler) {
            // Held until the handler is stored, so a wake-up or cancellation from another thread
            // comes either wholly before this block, or after it and finds the handler.
            std::unique_lock lock(self->m_mutex);
            if (self->m_woken) {
                lock.unlock();
                finish(std::move(handler), boost::system::error_code{});
                return;
            }
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // A weak pointer, so the callback left in the cancellation slot does not prolong
                // the waker's life; once the waker is gone, a late cancellation does nothing.
                slot.assign([weak = std::weak_ptr<Waker>(self)](boost::asio::cancellation_type) {
                    if (const auto waker = weak.lock()) {
                        waker->complete(boost::asio::error::operation_aborted, false);
                    }
                });
            }
            self->m_handler = [h = std::move(handler)](boost::system::error_code ec) mutable {
                finish(std::move(h), ec);
            };
        };
        // With as_tuple the error code comes back as a value, so a cancelled wait is reported
        // through the result and not thrown.
        const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            std::move(initiate), token);
        co_return ec;
    }

private:
    // Shared end of wake() and cancellation. Whichever takes the handler out under the lock
    // resumes the reader; the other finds none and cannot resume it twice. Only wake() passes
    // remember, since a cancellation without a waiter must not count as a wake-up.
    void complete(boost::system::error_code ec, bool remember) {
        std::unique_lock lock(m_mutex);
        if (!m_handler) {
            m_woken = m_woken || remember;
            return;
        }
        auto handler = std::move(m_handler);
        // A moved-from function object is not guaranteed to be empty, and the test above relies on
        // emptiness.
        m_handler = nullptr;
        // The handler runs without the lock, so nothing it calls can block on this mutex.
        lock.unlock();
        handler(ec);
    }

    // Resumes the waiter on its own executor, after letting go of its slot.
    template <class Handler>
    static void finish(Handler handler, boost::system::error_code ec) {
        // Posting means the reader's code never runs inside wake() or inside the registry's visit.
        // The slot is also cleared there, on the reader's executor, because cancellation slots are
        // not thread-safe.
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(executor, [h = std::move(handler), ec]() mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) {
                slot.clear();
            }
            std::move(h)(ec);
        });
    }

    std::mutex m_mutex;
    // Set when wake() finds no handler and never reset, so one waker serves one wait; read() makes
    // a new one for each pass.
    bool m_woken = false;                                                // guarded by m_mutex
    std::move_only_function<void(boost::system::error_code)> m_handler;  // guarded by m_mutex
};

// What other threads may know of a stream. They read these copies under the shard's lock and never
// touch the FileReadStream itself.
struct StreamEntry {
    std::shared_ptr<Waker> waker;  // set while the stream's reader waits for a piece
    StreamFile file;
    std::uint64_t position = 0;  // a copy of the stream's own position
};

// A concurrent map from stream id to entry: a lookup locks one shard, a full visit
// the shards one after another.
class Registry {
public:
    struct Shard {
        mutable std::shared_mutex lock;
        std::unordered_map<std::size_t, StreamEntry> entries;  // guarded by lock
    };

    // Ids are handed out in sequence, so the remainder spreads streams evenly: ids 3 and 11 share
    // shard 3, while id 4 goes to shard 4.
    Shard& shard(std::size_t id) noexcept { return m_shards[id % m_shards.size()]; }
    std::array<Shard, 8>& shards() noexcept { return m_shards; }
    const std::array<Shard, 8>& shards() const noexcept { return m_shards; }

private:
    std::array<Shard, 8> m_shards;
};

}  // namespace detail

// ---------------------------------------------------------------------------------

TorrentStreams::TorrentStreams() : m_registry(std::make_unique<detail::Registry>()) {}

// Defined where Registry is complete, as the unique pointer's deleter requires.
TorrentStreams::~TorrentStreams() = default;

std::shared_ptr<TorrentStreams> TorrentStreams::create() {
    // The constructor is private, which rules out make_shared. The object must be owned by a
    // shared pointer, since open() calls shared_from_this().
    return std::shared_ptr<TorrentStreams>(new TorrentStreams());
}

boost::asio::awaitable<FileReadStream> TorrentStreams::open(std::shared_ptr<const StreamSource> source,
                                                            PieceLengths lengths, StreamFile file,
                                                            std::shared_ptr<const StreamPermits> permits) {
    // Keeps the registry alive while the coroutine waits for a permit, even if the torrent lets go
    // of it meanwhile.
    auto self = shared_from_this();
    co_await permits->open_streams().acquire();
    // Nothing suspends from here on: the stream owns the permit at once.
    const std::size_t id = m_next_id.fetch_add(1);
    // From this point the destructor returns the permit, also when the registration below throws.
    // The entry may still be missing then, which close() allows for.
    FileReadStream stream(std::move(source), self, std::move(permits), lengths, file, id);
    std::shared_ptr<detail::Waker> replaced;
    {
        auto& shard = m_registry->shard(id);
        std::unique_lock lock(shard.lock);
        auto& entry = shard.entries[id];
        // Moved to a variable declared outside the block, so that a replaced waker is destroyed
        // after the shard lock is released.
        replaced = std::move(entry.waker);
        entry = detail::StreamEntry{nullptr, file, 0};
    }
    log::debug(k_target, "started stream stream_id={} file_id={}", id, file.file_id);
    co_return stream;
}

// Works in two steps: it takes the matching wakers out under each shard's lock, then wakes them
// once no registry lock is held. The piece must already be marked as present, because a woken
// reader tests it again and would otherwise go back to waiting.
void TorrentStreams::wake_waiting_on_piece(std::uint32_t piece, const PieceLengths& lengths) {
    std::vector<std::pair<std::size_t, std::shared_ptr<detail::Waker>>> woken;
    for (auto& shard : m_registry->shards()) {
        std::unique_lock lock(shard.lock);
        for (auto& [id, entry] : shard.entries) {
            // Derived from the position copy in the entry, which read() and seek() update after
            // each move; a stale copy would make the wake-up miss its stream.
            const auto current = current_piece(entry.file.offset, entry.position, lengths);
            if (current && current->piece == piece && entry.waker) {
                // Taking the waker out means a second call for the same piece does not wake the
                // reader again; a reader that still has to wait installs a fresh one.
                woken.emplace_back(id, std::move(entry.waker));
                entry.waker = nullptr;
            }
        }
    }
    for (auto& [id, waker] : woken) {
        log::debug(k_target, "waking stream stream_id={} piece_id={}", id, piece);
        waker->wake();
    }
}

// Shards are locked in turn, so the result is no single snapshot: a stream that opens or closes
// during the visit may or may not be included.
std::vector<StreamWindow> TorrentStreams::piece_windows(const PieceLengths& lengths) const {
    std::vector<StreamWindow> windows;
    for (const auto& shard : m_registry->shards()) {
        std::shared_lock lock(shard.lock);
        for (const auto& [id, entry] : shard.entries) {
            windows.push_back(
                stream_window(entry.file.offset, entry.file.length, entry.position, lengths.piece_length));
        }
    }
    if (windows.size() >= 2) {
        // One generator per thread needs no lock, and it is seeded only on a thread that first has
        // two or more windows to shuffle.
        thread_local std::mt19937_64 generator{std::random_device{}()};
        std::shuffle(windows.begin(), windows.end(), generator);
    }
    return windows;
}

std::vector<std::size_t> TorrentStreams::streamed_files() const {
    std::vector<std::size_t> files;
    for (const auto& shard : m_registry->shards()) {
        std::shared_lock lock(shard.lock);
        for (const auto& [id, entry] : shard.entries) {
            // Two streams on the same file add its id twice, and the order follows the shards and
            // not the opening times.
            files.push_back(entry.file.file_id);
        }
    }
    return files;
}

std::size_t TorrentStreams::size() const {
    std::size_t count = 0;
    for (const auto& shard : m_registry->shards()) {
        std::shared_lock lock(shard.lock);
        count += shard.entries.size();
    }
    return count;
}

// ---------------------------------------------------------------------------------

FileReadStream::FileReadStream(std::shared_ptr<const StreamSource> source, std::shared_ptr<TorrentStreams> streams,
                               std::shared_ptr<const StreamPermits> permits, PieceLengths lengths, StreamFile file,
                               std::size_t stream_id)
    : m_source(std::move(source)),
      m_streams(std::move(streams)),
      m_permits(std::move(permits)),
      m_lengths(lengths),
      m_file(file),
      m_stream_id(stream_id) {}

// Taking the registry pointer leaves the source object with a null one, which makes its close() do
// nothing, so the permit is released once. The registry finds the stream by id, so its entry stays
// valid after the move.
FileReadStream::FileReadStream(FileReadStream&& other) noexcept
    : m_source(std::move(other.m_source)),
      m_streams(std::move(other.m_streams)),
      m_permits(std::move(other.m_permits)),
      m_lengths(other.m_lengths),
      m_file(other.m_file),
      m_stream_id(other.m_stream_id),
      m_position(other.m_position) {}

FileReadStream& FileReadStream::operator=(FileReadStream&& other) noexcept {
    if (this != &other) {
        // Gives back this stream's own entry and permit before the members are overwritten;
        // afterwards its id would be lost. The self-assignment test keeps a stream from closing
        // itself.
        close();
        m_source = std::move(other.m_source);
        m_streams = std::move(other.m_streams);
        m_permits = std::move(other.m_permits);
        m_lengths = other.m_lengths;
        m_file = other.m_file;
        m_stream_id = other.m_stream_id;
        m_position = other.m_position;
    }
    return *this;
}

FileReadStream::~FileReadStream() { close(); }

// Unregisters the stream and returns its permit. A null registry pointer marks a closed or
// moved-from stream, so repeated calls are harmless.
void FileReadStream::close() noexcept {
    if (!m_streams) {
        return;
    }
    log::debug(k_target, "dropping stream stream_id={}", m_stream_id);
    std::shared_ptr<detail::Waker> waker;
    {
        auto& shard = m_streams->m_registry->shard(m_stream_id);
        std::unique_lock lock(shard.lock);
        if (const auto it = shard.entries.find(m_stream_id); it != shard.entries.end()) {
            waker = std::move(it->second.waker);
            shard.entries.erase(it);
        }
    }
    waker.reset();
    // Done after the shard lock's block has ended, because this may be the last reference to the
    // registry that contains the lock.
    m_streams.reset();
    m_source.reset();
    // The permit goes back only after the entry is erased, so a waiting open() cannot register a
    // new stream while this one is still listed. The semaphore belongs to m_permits, hence the
    // release before the reset.
    m_permits->open_streams().release();
    m_permits.reset();
}

// Publishes the position for wake-ups and read-ahead windows. The stream's own m_position stays
// the one that reads use.
void FileReadStream::store_position(std::uint64_t position) {
    auto& shard = m_streams->m_registry->shard(m_stream_id);
    std::unique_lock lock(shard.lock);
    if (const auto it = shard.entries.find(m_stream_id); it != shard.entries.end()) {
        it->second.position = position;
    }
}

namespace {

// Logs a failed read or seek the way every stream failure is logged.
StreamError logged(StreamError error) {
    log::debug(k_target, "stream error {}", error.error.chain());
    return error;
}

}  // namespace

// Returns bytes from one piece at most, so a caller must expect short reads and call again. Each
// pass of the loop finds the piece, installs a waker and tests the piece, then either waits and
// starts over or reads and returns. The stream must not be moved or destroyed while a read is
// suspended, as the coroutine keeps using its members.
boost::asio::awaitable<StreamResult<std::size_t>> FileReadStream::read(std::span<std::byte> buffer) {
    auto& shard = m_streams->m_registry->shard(m_stream_id);
    // Puts the waker into our entry, or takes it out again when it is still there.
    auto set_waker = [&](std::shared_ptr<detail::Waker> waker) {
        std::unique_lock lock(shard.lock);
        if (const auto it = shard.entries.find(m_stream_id); it != shard.entries.end()) {
            it->second.waker = std::move(waker);
        }
    };
    auto clear_waker = [&](const std::shared_ptr<detail::Waker>& waker) {
        // Declared before the lock, so it is destroyed after the unlock and the waker's last
        // reference does not go away under the shard lock.
        std::shared_ptr<detail::Waker> dropped;
        std::unique_lock lock(shard.lock);
        // The comparison leaves the entry alone when a wake-up has already taken this waker out.
        if (const auto it = shard.entries.find(m_stream_id); it != shard.entries.end() && it->second.waker == waker) {
            dropped = std::move(it->second.waker);
            it->second.waker = nullptr;
        }
    };

    for (;;) {
        // Tested before the piece lookup because the end of the file may also be the end of the
        // torrent: with two 16-byte pieces and one 32-byte file, position 32 would fall in piece 2
        // and fail as invalid.
        if (m_position == m_file.length) {
            log::debug(k_target, "stream completed, EOF stream_id={} file_id={}", m_stream_id, m_file.file_id);
            co_return 0;
        }
        const auto current = current_piece(m_file.offset, m_position, m_lengths);
        if (!current) {
            co_return std::unexpected(logged(other(base::Error("invalid position"))));
        }
        // The waker goes into the entry before the have test: piece completion marks
        // the piece first and wakes second, so a completion between the two is seen
        // either by the test or by the wake-up.
        auto waker = std::make_shared<detail::Waker>();
        set_waker(waker);
        const auto have = m_source->have_piece(current->piece);
        if (!have) {
            clear_waker(waker);
            co_return std::unexpected(logged(other(have.error())));
        }
        if (!*have) {
            log::debug(k_target, "poll pending, not have stream_id={} file_id={} piece_id={}", m_stream_id,
                       m_file.file_id, current->piece);
            const boost::system::error_code ec = co_await detail::Waker::wait(waker);
            if (ec) {
                clear_waker(waker);
                co_return std::unexpected(logged(other(base::Error::system(ec))));
            }
            // A wake-up is only a hint: the next pass tests the piece again with a new waker
            // before anything is read.
            continue;
        }
        clear_waker(waker);

        // The smallest of three limits. With 64-byte pieces, a file at offset 100, position 0 and
        // a 50-byte buffer, piece 1 has 28 bytes left, so a longer file yields 28 bytes.
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({buffer.size(), current->remaining, m_file.length - m_position}));
        // Taken before the permit is acquired, so the logged read time includes the wait for it.
        const auto started = std::chrono::steady_clock::now();
        // Storage reads run on the blocking pool under a session permit, and only so
        // many at once that writes and flushes always find permits left.
        auto& reads = m_permits->reads();
        // Waiting here, before the job is handed to the runner, keeps surplus reads from queueing
        // for the runner's own permits.
        co_await reads.acquire();
        const spawn_utils::SemaphorePermit read_permit(reads);
        // The job holds its own reference to the source, but only a view of the caller's buffer,
        // which must stay valid until the read has finished.
        auto job = [source = m_source, file_id = m_file.file_id, offset = m_position, dest = buffer.first(n)] {
            return source->read(file_id, offset, dest);
        };
        auto op = m_permits->runner().run_blocking_limited(std::move(job));
        const base::Status status = co_await std::move(op);
        if (!status) {
            // The position has not moved yet, so a later read tries the same bytes again.
            co_return std::unexpected(logged(other(status.error())));
        }
        log::trace(
            k_target, "will write bytes buflen={} stream_id={} file_id={} read_time={}us", n, m_stream_id,
            m_file.file_id,
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
        m_position += n;
        store_position(m_position);
        co_return n;
    }
}

// Computes the target in signed arithmetic, checks it against the file and only then moves, so a
// failed seek leaves the position as it was. It does not wait for the piece at the target; the
// next read does that.
StreamResult<std::uint64_t> FileReadStream::seek(SeekFrom from) {
    constexpr auto max_signed = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto conversion = [] {
        return std::unexpected(logged(other(base::Error("out of range integral type conversion attempted"))));
    };
    const auto invalid = [] {
        return std::unexpected(logged(StreamError{StreamErrorKind::invalid_input, base::Error("invalid seek")}));
    };
    // Checked before the kind of seek is looked at, so a file longer than 2^63 - 1 bytes refuses
    // every seek, even one to its start.
    if (m_file.length > max_signed) {
        return conversion();
    }
    const auto length = static_cast<std::int64_t>(m_file.length);
    std::int64_t target = 0;
    if (const auto* start = std::get_if<SeekStart>(&from)) {
        if (start->offset > max_signed) {
            return conversion();
        }
        target = static_cast<std::int64_t>(start->offset);
    } else if (const auto* end = std::get_if<SeekEnd>(&from)) {
        // A sum beyond the signed range lies outside the file either way.
        if (__builtin_add_overflow(length, end->delta, &target)) {
            return invalid();
        }
    } else {
        const auto& current = std::get<SeekCurrent>(from);
        if (m_position > max_signed) {
            return conversion();
        }
        if (__builtin_add_overflow(static_cast<std::int64_t>(m_position), current.delta, &target)) {
            return invalid();
        }
    }
    // One comparison covers both ends, as a negative target becomes a huge unsigned number: in a
    // 100-byte file, 120 bytes before the end is -20 and is refused, while 30 before the end gives
    // 70. The target 100 itself is allowed, and the next read returns 0.
    if (static_cast<std::uint64_t>(target) > m_file.length) {
        return invalid();
    }
    m_position = static_cast<std::uint64_t>(target);
    // Without this update the read-ahead window would stay at the old position and a wake-up for
    // the new piece would pass this stream by.
    store_position(m_position);
    log::debug(k_target, "seek stream_id={} position={}", m_stream_id, m_position);
    return m_position;
}

}  // namespace swarmkeep::torrent_state::streaming
