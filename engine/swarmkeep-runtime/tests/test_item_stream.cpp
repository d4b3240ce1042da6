// The item stream: lazy start, order, end after its producers, producers that
// stop when the stream is dropped or its parent token is cancelled, and the mapped
// form over another stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "swarmkeep/runtime/item_stream.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::CancellationToken;
using swarmkeep::runtime::ItemProducers;
using swarmkeep::runtime::ItemSender;
using swarmkeep::runtime::ItemStream;
using swarmkeep::runtime::Runtime;

// Polls until pred holds, within a bound (for effects on other threads only).
bool eventually(const std::function<bool()>& pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

asio::awaitable<void> produce_range(ItemSender<int> tx, int from, int count) {
    for (int i = from; i < from + count; ++i) {
        if (!co_await tx.send(i)) {
            co_return;
        }
    }
}

// Sends for ever; alive lives in its frame, so its expiry shows the task is gone.
asio::awaitable<void> produce_forever(ItemSender<int> tx, [[maybe_unused]] std::shared_ptr<int> alive) {
    for (int i = 0;; ++i) {
        if (!co_await tx.send(i)) {
            co_return;
        }
    }
}

// Waits for the gate, sends three items, then says so.
asio::awaitable<void> produce_after(ItemSender<int> tx, CancellationToken gate,
                                    std::shared_ptr<std::atomic<bool>> done) {
    co_await gate.cancelled();
    for (int i = 0; i < 3; ++i) {
        co_await tx.send(i);
    }
    *done = true;
}

// Sends one item, then waits an hour on a timer (not on the channel), alive in its frame.
asio::awaitable<void> send_then_sleep(ItemSender<int> tx, [[maybe_unused]] std::shared_ptr<int> alive) {
    co_await tx.send(1);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> throw_after_one(ItemSender<int> tx) {
    co_await tx.send(1);
    throw std::runtime_error("producer failed");
}

std::vector<int> drain(Runtime& rt, ItemStream<int>& stream) {
    return block_on(rt, [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto item = co_await stream.next()) {
            out.push_back(*item);
        }
        co_return out;
    }());
}

std::optional<int> next(Runtime& rt, ItemStream<int>& stream) { return block_on(rt, stream.next()); }

// Takes every item, cancelling every other call at once while items are ready.
std::vector<int> drain_racing_cancelled_calls(Runtime& rt, ItemStream<int>& stream) {
    CancellationToken already;
    already.cancel();
    return asio::co_spawn(
               asio::make_strand(rt.executor()),
               [&]() -> asio::awaitable<std::vector<int>> {
                   using asio::experimental::awaitable_operators::operator||;
                   std::vector<int> out;
                   for (;;) {
                       auto raced = co_await (stream.next() || already.cancelled());
                       if (raced.index() == 0 && std::get<0>(raced)) {
                           out.push_back(*std::get<0>(raced));
                       }
                       auto item = co_await stream.next();
                       if (!item) {
                           break;
                       }
                       out.push_back(*item);
                   }
                   co_return out;
               }(),
               asio::use_future)
        .get();
}

class ItemStreamTest : public ::testing::Test {
protected:
    Runtime rt{2, 1};
};

TEST_F(ItemStreamTest, NothingRunsBeforeTheFirstNext) {
    std::atomic<int> starts{0};
    ItemStream<int> stream(4, [&](const ItemProducers<int>& p) {
        ++starts;
        p.spawn(produce_range(p.sender(), 7, 1));
    });
    EXPECT_EQ(starts.load(), 0);
    EXPECT_EQ(next(rt, stream), 7);
    EXPECT_EQ(starts.load(), 1);
}

TEST_F(ItemStreamTest, DeliversInOrderPastItsCapacityThenEnds) {
    ItemStream<int> stream(4, [](const ItemProducers<int>& p) { p.spawn(produce_range(p.sender(), 0, 100)); });
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(drain(rt, stream), expected);
    EXPECT_TRUE(stream.ended());
    EXPECT_EQ(next(rt, stream), std::nullopt);
}

TEST_F(ItemStreamTest, EndsOnlyAfterEveryProducer) {
    ItemStream<int> stream(2, [](const ItemProducers<int>& p) {
        p.spawn(produce_range(p.sender(), 0, 10));
        p.spawn(produce_range(p.sender(), 100, 10));
    });
    auto items = drain(rt, stream);
    std::sort(items.begin(), items.end());
    std::vector<int> expected;
    for (int i = 0; i < 10; ++i) {
        expected.push_back(i);
    }
    for (int i = 100; i < 110; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(items, expected);
}

TEST_F(ItemStreamTest, WithoutProducersItEndsAtOnce) {
    ItemStream<int> stream(2, [](const ItemProducers<int>&) {});
    EXPECT_EQ(next(rt, stream), std::nullopt);
    EXPECT_TRUE(stream.ended());
}

TEST_F(ItemStreamTest, DroppingStopsProducersWhereTheyWait) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    auto stream = std::make_unique<ItemStream<int>>(
        2, [alive](const ItemProducers<int>& p) { p.spawn(produce_forever(p.sender(), alive)); });
    alive.reset();
    EXPECT_EQ(next(rt, *stream), 0);
    EXPECT_EQ(next(rt, *stream), 1);
    ASSERT_FALSE(watch.expired());
    stream.reset();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST_F(ItemStreamTest, DroppedBeforeTheFirstNextStartsNothing) {
    std::atomic<int> starts{0};
    {
        ItemStream<int> stream(2, [&](const ItemProducers<int>&) { ++starts; });
    }
    EXPECT_EQ(starts.load(), 0);
}

TEST_F(ItemStreamTest, SendAfterTheStreamIsGoneFails) {
    std::optional<ItemSender<int>> kept;
    auto stream = std::make_unique<ItemStream<int>>(2, [&](const ItemProducers<int>& p) { kept = p.sender(); });
    EXPECT_EQ(next(rt, *stream), std::nullopt);
    ASSERT_TRUE(kept.has_value());
    stream.reset();
    EXPECT_TRUE(kept->is_closed());
    auto sent = block_on(rt, kept->send(1));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().chain(), "channel closed");
}

TEST_F(ItemStreamTest, ParentCancellationStopsProducersAndEndsTheStream) {
    CancellationToken parent;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    ItemStream<int> stream(
        2, [alive](const ItemProducers<int>& p) { p.spawn(produce_forever(p.sender(), alive)); }, parent);
    alive.reset();
    EXPECT_EQ(next(rt, stream), 0);
    parent.cancel();
    drain(rt, stream);  // what was queued, then the end
    EXPECT_TRUE(stream.ended());
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

// Only the token can end a producer that waits on anything but the channel.
TEST_F(ItemStreamTest, ParentCancellationEndsAProducerWaitingOnATimer) {
    CancellationToken parent;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    ItemStream<int> stream(
        2, [alive](const ItemProducers<int>& p) { p.spawn(send_then_sleep(p.sender(), alive)); }, parent);
    alive.reset();
    EXPECT_EQ(next(rt, stream), 1);
    ASSERT_FALSE(watch.expired());
    parent.cancel();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_EQ(next(rt, stream), std::nullopt);
    EXPECT_TRUE(stream.ended());
}

TEST_F(ItemStreamTest, AParentCancelledBeforeTheFirstNextEndsTheProducersAtOnce) {
    CancellationToken parent;
    parent.cancel();
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    ItemStream<int> stream(
        2, [alive](const ItemProducers<int>& p) { p.spawn(send_then_sleep(p.sender(), alive)); }, parent);
    alive.reset();
    drain(rt, stream);
    EXPECT_TRUE(stream.ended());
    EXPECT_TRUE(watch.expired());
}

TEST_F(ItemStreamTest, DroppingTheStreamLeavesTheParentAlone) {
    CancellationToken parent;
    {
        ItemStream<int> stream(
            2, [](const ItemProducers<int>&) {}, parent);
        next(rt, stream);
    }
    EXPECT_FALSE(parent.is_cancelled());
}

TEST_F(ItemStreamTest, CancelledNextKeepsTheBufferAndLosesNothing) {
    CancellationToken gate;
    auto done = std::make_shared<std::atomic<bool>>(false);
    ItemStream<int> stream(4, [&](const ItemProducers<int>& p) { p.spawn(produce_after(p.sender(), gate, done)); });
    CancellationToken already;
    already.cancel();
    // On a strand: both branches of `||` may finish at once.
    auto which = asio::co_spawn(
                     asio::make_strand(rt.executor()),
                     [&]() -> asio::awaitable<std::size_t> {
                         using asio::experimental::awaitable_operators::operator||;
                         auto r = co_await (stream.next() || already.cancelled());
                         co_return r.index();
                     }(),
                     asio::use_future)
                     .get();
    EXPECT_EQ(which, 1U);
    EXPECT_FALSE(stream.ended());
    gate.cancel();
    // The producer fills the buffer with nobody receiving.
    EXPECT_TRUE(eventually([&] { return done->load(); }));
    EXPECT_EQ(drain(rt, stream), (std::vector<int>{0, 1, 2}));
}

TEST_F(ItemStreamTest, CancelledCallsLoseNoItem) {
    ItemStream<int> stream(4, [](const ItemProducers<int>& p) { p.spawn(produce_range(p.sender(), 0, 200)); });
    const auto items = drain_racing_cancelled_calls(rt, stream);
    std::vector<int> expected(200);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(items, expected);
}

TEST_F(ItemStreamTest, MovingTheStreamKeepsItsProducers) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::optional<ItemStream<int>> moved;
    {
        ItemStream<int> first(2, [alive](const ItemProducers<int>& p) { p.spawn(produce_forever(p.sender(), alive)); });
        EXPECT_EQ(next(rt, first), 0);
        moved.emplace(std::move(first));
    }  // the moved-from stream goes without stopping anything
    alive.reset();
    EXPECT_EQ(next(rt, *moved), 1);
    EXPECT_FALSE(watch.expired());
    moved.reset();
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST_F(ItemStreamTest, MappedStreamYieldsEachItemMappedAndEndsWithItsSource) {
    auto mapped = ItemStream<std::string>::mapped(
        ItemStream<int>(4, [](const ItemProducers<int>& p) { p.spawn(produce_range(p.sender(), 0, 50)); }),
        [](int i) { return std::to_string(i); });
    EXPECT_FALSE(mapped.ended());
    auto items = block_on(rt, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto item = co_await mapped.next()) {
            out.push_back(*item);
        }
        co_return out;
    }());
    ASSERT_EQ(items.size(), 50U);
    EXPECT_EQ(items.front(), "0");
    EXPECT_EQ(items.back(), "49");
    EXPECT_TRUE(mapped.ended());
    EXPECT_EQ(block_on(rt, mapped.next()), std::nullopt);
}

TEST_F(ItemStreamTest, MappedStreamLosesNoItemToCancelledCalls) {
    auto mapped = ItemStream<int>::mapped(
        ItemStream<int>(4, [](const ItemProducers<int>& p) { p.spawn(produce_range(p.sender(), 0, 200)); }),
        [](int i) { return i * 2; });
    const auto items = drain_racing_cancelled_calls(rt, mapped);
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) {
        expected[static_cast<std::size_t>(i)] = i * 2;
    }
    EXPECT_EQ(items, expected);
}

TEST_F(ItemStreamTest, DroppingAMappedStreamStopsItsSourcesProducers) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::optional<ItemStream<int>> mapped = ItemStream<int>::mapped(
        ItemStream<int>(2, [alive](const ItemProducers<int>& p) { p.spawn(produce_forever(p.sender(), alive)); }),
        [](int i) { return i + 1; });
    alive.reset();
    EXPECT_EQ(block_on(rt, mapped->next()), 1);
    ItemStream<int> moved = std::move(*mapped);
    mapped.reset();
    EXPECT_EQ(block_on(rt, moved.next()), 2);
    ASSERT_FALSE(watch.expired());
    { [[maybe_unused]] ItemStream<int> gone = std::move(moved); }
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST_F(ItemStreamTest, ThrowingProducerEndsLikeAReturn) {
    ItemStream<int> stream(2, [](const ItemProducers<int>& p) { p.spawn(throw_after_one(p.sender())); });
    EXPECT_EQ(drain(rt, stream), std::vector<int>{1});
}

}  // namespace

namespace {

// A primed stream: its producers run before any next(), ready comes once, at the
// first item sent (not before), and next() then takes every item in order.
TEST_F(ItemStreamTest, APrimedStreamRunsItsProducersAndSaysOnceWhenTheFirstItemIsThere) {
    CancellationToken gate;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> readies{0};
    ItemStream<int> stream(4, [&](const ItemProducers<int>& p) { p.spawn(produce_after(p.sender(), gate, done)); });
    const auto strand = asio::make_strand(rt.executor());
    auto mapped = ItemStream<int>::mapped(std::move(stream), [](int i) { return i * 10; });
    mapped.prime(strand, [&] { ++readies; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readies.load(), 0);
    gate.cancel();
    ASSERT_TRUE(eventually([&] { return done->load(); }));
    ASSERT_TRUE(eventually([&] { return readies.load() == 1; }));
    auto items = asio::co_spawn(
                     strand,
                     [&]() -> asio::awaitable<std::vector<int>> {
                         std::vector<int> out;
                         while (auto item = co_await mapped.next()) {
                             out.push_back(*item);
                         }
                         co_return out;
                     }(),
                     asio::use_future)
                     .get();
    EXPECT_EQ(items, (std::vector<int>{0, 10, 20}));
    EXPECT_EQ(readies.load(), 1);
}

TEST_F(ItemStreamTest, APrimedStreamThatEndsEmptySaysSoAndOneAlreadyPolledAtOnce) {
    std::atomic<int> readies{0};
    ItemStream<int> empty(4, [](const ItemProducers<int>&) {});
    empty.prime(rt.executor(), [&] { ++readies; });
    ASSERT_TRUE(eventually([&] { return readies.load() == 1; }));
    EXPECT_EQ(next(rt, empty), std::nullopt);

    ItemStream<int> polled(4, [](const ItemProducers<int>& p) { p.spawn(produce_range(p.sender(), 0, 2)); });
    EXPECT_EQ(next(rt, polled), 0);
    polled.prime(rt.executor(), [&] { ++readies; });
    ASSERT_TRUE(eventually([&] { return readies.load() == 2; }));
    EXPECT_EQ(drain(rt, polled), std::vector<int>{1});
}

// Streams primed one after another on different strands each keep their own: the
// ready call of each, and its producers, run on the strand it was given.
TEST_F(ItemStreamTest, StreamsPrimedOnDifferentStrandsEachRunOnTheirOwn) {
    const std::vector<asio::strand<asio::any_io_executor>> strands{asio::make_strand(rt.executor()),
                                                                   asio::make_strand(rt.executor())};
    constexpr int k_streams = 6;
    std::atomic<int> readies{0};
    std::atomic<int> on_their_own{0};
    std::vector<ItemStream<int>> streams;
    for (int i = 0; i < k_streams; ++i) {
        const auto& strand = strands[static_cast<std::size_t>(i % 2)];
        streams.emplace_back(4, [&on_their_own, strand](const ItemProducers<int>& p) {
            p.spawn([](ItemSender<int> tx, asio::strand<asio::any_io_executor> own,
                       std::atomic<int>& count) -> asio::awaitable<void> {
                if (own.running_in_this_thread()) {
                    ++count;
                }
                (void)co_await tx.send(1);
            }(p.sender(), strand, on_their_own));
        });
        streams.back().prime(strand, [&readies, &on_their_own, strand] {
            if (strand.running_in_this_thread()) {
                ++on_their_own;
            }
            ++readies;
        });
    }
    ASSERT_TRUE(eventually([&] { return readies.load() == k_streams; }));
    EXPECT_EQ(on_their_own.load(), 2 * k_streams);
}

// A hold keeps the stream open like a running producer, without a task.
TEST_F(ItemStreamTest, AHoldKeepsTheStreamOpenUntilItGoes) {
    std::optional<ItemProducers<int>::Hold> hold;
    std::optional<ItemSender<int>> sender;
    ItemStream<int> stream(4, [&](const ItemProducers<int>& p) {
        hold.emplace(p.hold());
        sender.emplace(p.sender());
    });
    const auto strand = asio::make_strand(rt.executor());
    auto first = asio::co_spawn(strand, stream.next(), asio::use_future);
    ASSERT_TRUE(eventually([&] { return sender.has_value(); }));
    ASSERT_TRUE(block_on(rt, sender->send(7)));
    EXPECT_EQ(first.get(), 7);
    auto end = asio::co_spawn(strand, stream.next(), asio::use_future);
    EXPECT_EQ(end.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    hold->reset();
    EXPECT_EQ(end.get(), std::nullopt);
}

}  // namespace
