#include "bittorrent/detail/keystream.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bittorrent::detail {

namespace asio = boost::asio;

namespace {

// The workers of every fast stream in the process: two, so that a download and
// an upload (or two fast peers) each get a core of their own. The job is pure
// computation on memory the job owns, so it needs nothing of the runtime.
asio::thread_pool& keystream_workers() {
    static asio::thread_pool pool(2);
    return pool;
}

// The compiler turns this into vector instructions (with a check for overlap).
void xor_into(const std::byte* in, const std::byte* keys, std::byte* out, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = in[k] ^ keys[k];
    }
}

}  // namespace

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the stream's task and the worker share. The cipher belongs to the worker
// while `producing`, to the stream's task otherwise. The ring holds the keystream
// bytes [head, tail) of the stream (positions taken modulo its size); the worker
// writes only behind tail, the task reads only from head, each outside the lock.
struct KeystreamShared {
    explicit KeystreamShared(mse::Rc4 cipher) : rc4(cipher) {}

    std::mutex mutex;
    mse::Rc4 rc4;
    std::vector<std::byte> ring;
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    bool producing = false;
    bool stopped = false;
    // The task waits for the worker's next chunk (or its end).
    bool waiting = false;
    // The task has waited since the worker's last ring's worth.
    bool starved = false;
    // The task's wake-up, made with the ring on the task's executor. The task's
    // side takes it away when it goes: the worker may hold this state longer,
    // and the channel must go while its executor's context still exists.
    std::unique_ptr<WakeChannel> wake;

    // Under the lock.
    void wake_task() {
        if (waiting && wake) {
            waiting = false;
            (void)wake->try_send(boost::system::error_code{});
        }
    }
};

namespace {

// The worker: fills the ring's free chunks until it is full or the stream is
// gone, and ends after each ring's worth unless the task had to wait for it
// meanwhile: a stream that keeps up asks again with its next fast call, one that
// turned slow gets no more than that.
void produce(const std::shared_ptr<KeystreamShared>& shared) {
    KeystreamShared& sh = *shared;
    std::unique_lock lock(sh.mutex);
    for (std::size_t made = 0;; made += Keystream::chunk_bytes) {
        const std::size_t cap = sh.ring.size();
        if (made >= cap && sh.starved) {
            made = 0;
            sh.starved = false;
        }
        if (sh.stopped || made >= cap || cap - (sh.tail - sh.head) < Keystream::chunk_bytes) {
            sh.producing = false;
            sh.wake_task();
            return;
        }
        // tail moves in whole chunks and the ring is a whole number of them, so a
        // chunk never wraps.
        const std::span<std::byte> chunk(sh.ring.data() + sh.tail % cap, Keystream::chunk_bytes);
        lock.unlock();
        sh.rc4.keystream(chunk);
        lock.lock();
        sh.tail += Keystream::chunk_bytes;
        sh.wake_task();
    }
}

}  // namespace

Keystream::Keystream(mse::Rc4 rc4) : m_shared(std::make_shared<KeystreamShared>(rc4)) {}

Keystream::~Keystream() {
    if (!m_shared) {
        return;
    }
    std::unique_ptr<WakeChannel> wake;
    {
        const std::lock_guard lock(m_shared->mutex);
        m_shared->stopped = true;
        m_shared->waiting = false;
        wake = std::move(m_shared->wake);
    }
}

bool Keystream::ahead() const {
    const std::lock_guard lock(m_shared->mutex);
    return !m_shared->ring.empty();
}

asio::awaitable<std::expected<void, std::error_code>> Keystream::apply(std::span<const std::byte> in,
                                                                       std::span<std::byte> out) {
    auto done = co_await crypt(in, out);
    if (done) {
        after_call(in.size(), co_await asio::this_coro::executor);
    }
    co_return done;
}

asio::awaitable<std::expected<void, std::error_code>> Keystream::apply_scattered(
    std::span<const std::span<std::byte>> buffers, std::size_t n) {
    std::size_t left = n;
    for (const auto& b : buffers) {
        if (left == 0) {
            break;
        }
        const auto part = b.first(std::min(left, b.size()));
        if (auto done = co_await crypt(part, part); !done) {
            co_return done;
        }
        left -= part.size();
    }
    after_call(n, co_await asio::this_coro::executor);
    co_return std::expected<void, std::error_code>{};
}

asio::awaitable<std::expected<void, std::error_code>> Keystream::crypt(std::span<const std::byte> in,
                                                                       std::span<std::byte> out) {
    KeystreamShared& sh = *m_shared;
    const std::size_t n = in.size();
    std::size_t done = 0;
    while (done < n) {
        std::unique_lock lock(sh.mutex);
        const std::uint64_t ready = sh.tail - sh.head;
        if (ready == 0) {
            if (!sh.producing) {
                // Nothing computed ahead and the cipher is ours: the rest here.
                lock.unlock();
                sh.rc4.apply(in.subspan(done), out.subspan(done));
                done = n;
                break;
            }
            sh.waiting = true;
            sh.starved = true;
            lock.unlock();
            auto [ec] = co_await sh.wake->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                lock.lock();
                sh.waiting = false;
                co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
            }
            continue;
        }
        const std::size_t cap = sh.ring.size();
        const std::size_t at = static_cast<std::size_t>(sh.head % cap);
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(ready, n - done));
        const std::size_t first = std::min(take, cap - at);
        lock.unlock();
        xor_into(in.data() + done, sh.ring.data() + at, out.data() + done, first);
        xor_into(in.data() + done + first, sh.ring.data(), out.data() + done + first, take - first);
        lock.lock();
        sh.head += take;
        done += take;
    }
    co_return std::expected<void, std::error_code>{};
}

void Keystream::after_call(std::size_t bytes, const asio::any_io_executor& executor) {
    KeystreamShared& sh = *m_shared;
    const std::lock_guard lock(sh.mutex);
    if (sh.producing) {
        return;
    }
    if (bytes < fast_call_bytes) {
        if (!sh.ring.empty() && sh.head == sh.tail) {
            std::vector<std::byte>().swap(sh.ring);
        }
        return;
    }
    if (sh.ring.empty()) {
        sh.ring.resize(ring_bytes);
        sh.head = 0;
        sh.tail = 0;
        if (!sh.wake) {
            sh.wake = std::make_unique<WakeChannel>(executor, 1);
        }
    }
    if (sh.ring.size() - (sh.tail - sh.head) < sh.ring.size() / 2) {
        return;
    }
    sh.producing = true;
    asio::post(keystream_workers(), [shared = m_shared] { produce(shared); });
}

}  // namespace bittorrent::detail
