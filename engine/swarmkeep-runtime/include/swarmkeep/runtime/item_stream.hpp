// A stream of items that producer tasks feed through one bounded channel, and that
// owns those tasks: destroying the stream cancels every producer wherever it waits.
//
// The engine's "stream of peer addresses" is ItemStream<SocketAddr>: the tracker
// client, the DHT and local service discovery each hand one to a torrent's start
// path, which takes addresses with next() and drops the stream to stop the search.
//
//   ItemStream<int> s(16, [](const ItemProducers<int>& p) {
//       p.spawn(produce(p.sender()));      // any number of producers
//   });
//   while (auto item = co_await s.next()) { ... }   // nullopt: the stream ended
//
// Nothing runs before the first next(): the start function is called then, on the
// consumer's executor, and the producers it spawns run each on a strand of that
// executor (all on the consumer's, when that is a strand). Several sources merge
// into one stream by spawning, per source, a producer that forwards what the
// source's own stream yields; a source whose items only need changing is wrapped
// by mapped() instead, without a stream of its own. The stream ends once every
// spawned producer has returned and the items they sent have been taken; a
// producer that never returns keeps the stream open for as long as it lives.
// Senders wait while the channel is full, so a consumer that stops taking items
// holds its producers back.
//
// One consumer: next() must not be awaited by two coroutines at once. Senders and
// producers may run on any thread. T must be default-constructible and movable.
// A consumer that races next() against something else with `||` does so on a strand
// (as every use of the awaitable operators on a multi-threaded executor must).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/base/error.hpp"
#include "swarmkeep/runtime/cancellation.hpp"

namespace swarmkeep::runtime {

namespace detail {

// Where a mapped stream takes its items (ItemStream<T>::mapped).
template <class T>
class ItemSource {
public:
    virtual ~ItemSource() = default;
    virtual boost::asio::awaitable<std::optional<T>> next() = 0;
    [[nodiscard]] virtual bool ended() const noexcept = 0;
    virtual void prime(const boost::asio::any_io_executor& executor, std::function<void()> ready) = 0;
};

// One spawned producer's link to its stream's token: the signal bound to its
// cancellation slot, and the token's callback that fires it. Touched on the
// producer's strand only, but for the registration (set once after the spawn).
struct ProducerRun {
    boost::asio::cancellation_signal signal;
    CancellationToken::Registration registration;
    bool done = false;
};

// The executor given, or the same one a stream primed before was given (the
// session's, for every waiting torrent): an executor object is larger than the rest
// of a waiting stream's state, so primed streams share one.
inline std::shared_ptr<const boost::asio::any_io_executor> shared_executor(const boost::asio::any_io_executor& ex) {
    static std::mutex mutex;
    static std::weak_ptr<const boost::asio::any_io_executor> last;
    const std::lock_guard lock(mutex);
    if (auto kept = last.lock(); kept && *kept == ex) {
        return kept;
    }
    auto made = std::make_shared<const boost::asio::any_io_executor>(ex);
    last = made;
    return made;
}

template <class T>
struct ItemStreamState {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

    ItemStreamState(std::shared_ptr<const boost::asio::any_io_executor> ex, std::size_t cap, CancellationToken tok)
        : m_executor(std::move(ex)),
          token(std::move(tok)),
          capacity(static_cast<std::uint32_t>(std::min<std::size_t>(cap, std::numeric_limits<std::uint32_t>::max()))) {}

    [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return *m_executor; }

    // The channels are made at their first use: a primed stream whose sources have
    // sent nothing yet (a seed's trackers that found no peer) needs none.
    Channel& channel() {
        make_channels();
        return *m_channel;
    }
    // Unbuffered: the pump hands one item at a time to next(). Receives on the main
    // channel are never cancelled, because in Boost 1.81 cancelling a receive on a
    // buffered channel leaves it unbuffered until the next receive.
    Channel& handoff() {
        make_channels();
        return *m_handoff;
    }
    void close() {
        closed.store(true, std::memory_order_release);
        channel().close();
        handoff().close();
    }

    // The small members together: a waiting torrent's stream keeps this state.
    // Never null.
    std::shared_ptr<const boost::asio::any_io_executor> m_executor;
    CancellationToken token;
    // Set by prime() before any producer runs; posted once (armed), at the first item
    // sent or at the end, whichever comes first.
    std::function<void()> ready;
    // Producers still running, plus one that the stream holds until its start function
    // has spawned them all (so an early finisher cannot end the stream too soon).
    std::atomic<std::uint32_t> open{1};
    std::uint32_t capacity;
    std::atomic<bool> closed{false};
    std::atomic<bool> armed{false};

    void notify() {
        if (armed.load(std::memory_order_acquire) && armed.exchange(false)) {
            boost::asio::post(executor(), std::move(ready));
        }
    }

    static void release(const std::shared_ptr<ItemStreamState>& self) {
        if (self->open.fetch_sub(1) != 1) {
            return;
        }
        self->notify();
        boost::asio::co_spawn(self->executor(), send_end(self), boost::asio::detached);
    }

    // Takes one item (or the end) from the channel and waits until next() takes it.
    // Plain handlers, not a coroutine: a stream whose consumer waits long (a seed
    // waiting for its first peer) keeps its pump pending all that time, and a
    // coroutine's frame and launch cost several times what the two handlers do.
    // Neither handler has a cancellation slot, so neither wait is ever cancelled.
    static void pump(std::shared_ptr<ItemStreamState> self) {
        auto& channel = self->channel();
        channel.async_receive([self = std::move(self)](boost::system::error_code ec, T item) mutable {
            auto& handoff = self->handoff();
            handoff.async_send(ec, std::move(item), [keep = std::move(self)](boost::system::error_code) {});
        });
    }

    // The end marker queues behind every item already sent, so the consumer sees all
    // of them first; the awaiting send waits for room like any other.
    static boost::asio::awaitable<void> send_end(std::shared_ptr<ItemStreamState> self) {
        co_await self->channel().async_send(boost::asio::error::eof, T{},
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    void make_channels() {
        std::call_once(m_made, [this] {
            m_channel = std::make_unique<Channel>(executor(), capacity);
            m_handoff = std::make_unique<Channel>(executor(), 0);
        });
    }

    std::once_flag m_made;
    // Behind pointers: a channel object itself is a few hundred bytes.
    std::unique_ptr<Channel> m_channel;
    std::unique_ptr<Channel> m_handoff;
};

}  // namespace detail

// The sending half handed to producers; copies share one channel.
template <class T>
class ItemSender {
public:
    // Waits for room. Fails with "channel closed" once the stream is gone.
    boost::asio::awaitable<base::Status> send(T item) const {
        auto [ec] = co_await m_state->channel().async_send(boost::system::error_code{}, std::move(item),
                                                           boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!ec) {
            m_state->notify();
            co_return base::Status{};
        }
        if (ec == boost::asio::experimental::channel_errc::channel_closed) {
            co_return base::fail("channel closed");
        }
        co_return base::fail(base::Error::system(std::error_code(ec)));
    }

    // Whether the stream has been dropped (nothing sent can be taken any more).
    [[nodiscard]] bool is_closed() const { return m_state->closed.load(std::memory_order_acquire); }

private:
    template <class U>
    friend class ItemProducers;
    explicit ItemSender(std::shared_ptr<detail::ItemStreamState<T>> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ItemStreamState<T>> m_state;
};

// What a stream's start function gets: senders, the stream's token, and spawn().
template <class T>
class ItemProducers {
public:
    [[nodiscard]] ItemSender<T> sender() const { return ItemSender<T>(m_state); }
    // Cancelled when the stream is dropped (or its parent token is cancelled).
    [[nodiscard]] const CancellationToken& token() const noexcept { return m_state->token; }
    [[nodiscard]] const boost::asio::any_io_executor& executor() const noexcept { return m_state->executor(); }

    // Keeps the stream open like a running producer, for as long as the hold lives: a
    // source that waits between its tasks without a task of its own (a tracker's
    // record in the session's announce queue) holds its stream open this way.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                reset();
                m_state = std::exchange(other.m_state, nullptr);
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { reset(); }
        // Whether it still holds the stream open.
        [[nodiscard]] bool held() const noexcept { return m_state != nullptr; }
        // The producers' side of the stream it holds, so that a source that keeps a
        // hold needs no copy of them beside it. Only while held().
        [[nodiscard]] ItemProducers producers() const { return ItemProducers(m_state); }
        // Lets the stream end once nothing else holds it.
        void reset() {
            if (auto state = std::exchange(m_state, nullptr)) {
                detail::ItemStreamState<T>::release(state);
            }
        }

    private:
        friend class ItemProducers;
        explicit Hold(std::shared_ptr<detail::ItemStreamState<T>> state) : m_state(std::move(state)) {}
        std::shared_ptr<detail::ItemStreamState<T>> m_state;
    };

    [[nodiscard]] Hold hold() const {
        m_state->open.fetch_add(1);
        return Hold(m_state);
    }

    // Runs producer on a strand (the stream's executor when that is a strand, else one
    // of its own over it) until it returns or the stream's token is cancelled. An
    // exception thrown by the producer ends it like a return.
    void spawn(boost::asio::awaitable<void> producer) const {
        m_state->open.fetch_add(1);
        // A strand: the branches of `||` and `&&` must not complete on two threads at
        // once. A stream consumed on a strand already runs its producers there, one at
        // a time beside their consumer, instead of each on a strand of its own over
        // that strand: a waiting torrent's sources and their consumer then share one.
        const boost::asio::any_io_executor& executor = m_state->executor();
        const boost::asio::any_io_executor strand =
            executor.template target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr
                ? executor
                : boost::asio::any_io_executor(boost::asio::make_strand(executor));
        // The token reaches the producer through its cancellation slot rather than a
        // race against token.cancelled(): that race cost every producer two more
        // coroutines, a parallel group and a timer for as long as it ran, which a
        // large collection of waiting torrents pays several times per torrent.
        auto run = std::make_shared<detail::ProducerRun>();
        auto slot = run->signal.slot();
        boost::asio::co_spawn(
            strand, std::move(producer),
            boost::asio::bind_cancellation_slot(
                slot, boost::asio::bind_executor(strand, [state = m_state, run, strand](std::exception_ptr) {
                    run->done = true;
                    detail::ItemStreamState<T>::release(state);
                    // The signal outlives the spawn's own frame, which ends
                    // after this handler on the same strand.
                    boost::asio::post(strand, [run] {});
                })));
        // After the spawn, whose slot handler is in place by now. The emission goes
        // through the strand, where the slot is also cleared when the producer ends.
        run->registration = m_state->token.on_cancel([weak = std::weak_ptr<detail::ProducerRun>(run), strand] {
            boost::asio::post(strand, [weak] {
                if (auto r = weak.lock(); r && !r->done) {
                    r->signal.emit(boost::asio::cancellation_type::terminal);
                }
            });
        });
    }

private:
    template <class U>
    friend class ItemStream;
    explicit ItemProducers(std::shared_ptr<detail::ItemStreamState<T>> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::ItemStreamState<T>> m_state;
};

template <class T>
class ItemStream {
public:
    using Start = std::function<void(const ItemProducers<T>&)>;

    // capacity: items the channel holds before senders wait (at least 1). The
    // producers' token is a child of parent when one is given, so cancelling the
    // parent also stops them; dropping the stream never cancels the parent.
    ItemStream(std::size_t capacity, Start start, std::optional<CancellationToken> parent = std::nullopt)
        : m_source(std::make_unique<Own>(capacity == 0 ? 1 : capacity, std::move(start),
                                         parent ? parent->child() : CancellationToken())) {}

    // A stream of source's items, each passed through map as next() takes it: no
    // channel and no task of its own, so it costs next to nothing beside the source,
    // whose behaviour it keeps (its end, its producers' token, cancellation of
    // next() without losing an item). Dropping it drops the source.
    template <class U, class Map>
    [[nodiscard]] static ItemStream mapped(ItemStream<U> source, Map map) {
        return ItemStream(std::make_unique<Mapped<U, Map>>(std::move(source), std::move(map)));
    }

    // Moving moves only the pointer to the stream's own record: a stream that waits
    // long (a seed's, held while it waits for its first peer) costs one pointer
    // wherever it is kept. Assigning drops the stream assigned to first.
    ItemStream(ItemStream&&) noexcept = default;
    ItemStream& operator=(ItemStream&&) noexcept = default;
    ItemStream(const ItemStream&) = delete;
    ItemStream& operator=(const ItemStream&) = delete;

    // Cancels every producer; their pending and later sends fail.
    ~ItemStream() = default;

    // The next item, or nullopt once the stream has ended (and at once on every later
    // call). Cancelling the awaiting coroutine gives nullopt without ending the stream
    // and loses no item: one that arrives as the call is cancelled comes next time.
    boost::asio::awaitable<std::optional<T>> next() {
        if (!m_source) {
            return nothing();  // moved from
        }
        return m_source->next();
    }

    [[nodiscard]] bool ended() const noexcept { return !m_source || m_source->ended(); }

    // For a consumer that may wait long for its first item (a seed waiting for its
    // first peer) and would rather not wait in next() meanwhile: starts the sources
    // now, on executor, as the first next() would, and posts ready to executor once
    // the first item has been sent or the stream has ended. next() (awaited on
    // executor) then takes the items as usual. On a stream already polled, ready is
    // posted at once.
    void prime(const boost::asio::any_io_executor& executor, std::function<void()> ready) {
        if (!m_source) {
            boost::asio::post(executor, std::move(ready));
            return;
        }
        m_source->prime(executor, std::move(ready));
    }

private:
    explicit ItemStream(std::unique_ptr<detail::ItemSource<T>> source) : m_source(std::move(source)) {}

    static boost::asio::awaitable<std::optional<T>> nothing() { co_return std::nullopt; }

    template <class U, class Map>
    class Mapped final : public detail::ItemSource<T> {
    public:
        Mapped(ItemStream<U> source, Map map) : m_inner(std::move(source)), m_map(std::move(map)) {}
        boost::asio::awaitable<std::optional<T>> next() override {
            auto item = co_await m_inner.next();
            if (!item) {
                co_return std::nullopt;
            }
            co_return std::optional<T>(m_map(std::move(*item)));
        }
        [[nodiscard]] bool ended() const noexcept override { return m_inner.ended(); }
        void prime(const boost::asio::any_io_executor& executor, std::function<void()> ready) override {
            m_inner.prime(executor, std::move(ready));
        }

    private:
        ItemStream<U> m_inner;
        Map m_map;
    };

    // A stream with a channel of its own, fed by the producers its start function
    // spawns.
    class Own final : public detail::ItemSource<T> {
    public:
        Own(std::size_t capacity, Start start, CancellationToken token)
            : m_start(start ? std::make_unique<Start>(std::move(start)) : nullptr),
              m_token(std::move(token)),
              m_capacity(static_cast<std::uint32_t>(std::min<std::size_t>(capacity, k_most_capacity))) {}
        Own(const Own&) = delete;
        Own& operator=(const Own&) = delete;
        ~Own() override {
            if (m_state) {
                m_state->close();
            }
            m_token.cancel();
        }

        boost::asio::awaitable<std::optional<T>> next() override {
            if (m_stash) {
                co_return std::optional<T>(std::move(*std::exchange(m_stash, nullptr)));
            }
            if (m_ended) {
                co_return std::nullopt;
            }
            if (!m_state) {
                auto ex = co_await boost::asio::this_coro::executor;
                m_state = std::make_shared<detail::ItemStreamState<T>>(
                    std::make_shared<const boost::asio::any_io_executor>(std::move(ex)), m_capacity, token());
                start_sources();
            }
            if (!m_pumping) {
                m_pumping = true;
                // Detached and never cancelled: an item it has taken is kept for the next call.
                detail::ItemStreamState<T>::pump(m_state);
            }
            auto [ec, item] =
                co_await m_state->handoff().async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec == boost::asio::experimental::channel_errc::channel_cancelled ||
                ec == boost::asio::error::operation_aborted) {
                co_return std::nullopt;  // this call was cancelled; the pump still holds its place
            }
            m_pumping = false;
            if (!ec) {
                // Cancelled while the item came in: whoever cancelled drops this call's
                // result, so keep the item for the next call instead of losing it.
                auto state = co_await boost::asio::this_coro::cancellation_state;
                if (state.cancelled() != boost::asio::cancellation_type::none) {
                    m_stash = std::make_unique<T>(std::move(item));
                    co_return std::nullopt;
                }
                co_return std::optional<T>(std::move(item));
            }
            m_ended = true;  // the end marker, or the channel closed
            co_return std::nullopt;
        }

        [[nodiscard]] bool ended() const noexcept override { return m_ended; }

        void prime(const boost::asio::any_io_executor& executor, std::function<void()> ready) override {
            if (m_state || m_ended || m_stash) {
                boost::asio::post(executor, std::move(ready));
                return;
            }
            m_state =
                std::make_shared<detail::ItemStreamState<T>>(detail::shared_executor(executor), m_capacity, token());
            m_state->ready = std::move(ready);
            m_state->armed.store(true, std::memory_order_release);
            start_sources();
        }

    private:
        [[nodiscard]] const CancellationToken& token() const noexcept { return m_token; }

        static constexpr std::size_t k_most_capacity = std::numeric_limits<std::uint32_t>::max();

        void start_sources() {
            if (m_start) {
                const auto start = std::exchange(m_start, nullptr);
                (*start)(ItemProducers<T>(m_state));
            }
            detail::ItemStreamState<T>::release(m_state);
        }

        // Boxed: it is called once, at the start, and a stream lives on long after.
        std::unique_ptr<Start> m_start;
        // The producers' token, cancelled when the stream goes.
        CancellationToken m_token;
        std::shared_ptr<detail::ItemStreamState<T>> m_state;
        // Boxed: it is rarely used, and a stream that waits long keeps its record.
        std::unique_ptr<T> m_stash;
        std::uint32_t m_capacity;
        bool m_ended = false;
        bool m_pumping = false;
    };

    // None only once moved from.
    std::unique_ptr<detail::ItemSource<T>> m_source;
};

}  // namespace swarmkeep::runtime
