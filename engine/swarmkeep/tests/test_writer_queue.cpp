// The writer queue and the have broadcast: closing from either side, draining,
// and a receiver that falls behind the broadcast.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "peer_connection/have_broadcast.hpp"
#include "peer_connection/writer_queue.hpp"

namespace {

namespace pc = swarmkeep::peer_connection;
namespace pp = swarmkeep_peer_protocol;
using Kind = pc::HaveBroadcastReceiver::Polled::Kind;

TEST(WriterQueue, IsClosedForTheReceiverOnlyOnceDrainedAndEverySenderIsGone) {
    boost::asio::io_context io;
    auto [tx, rx] = pc::make_writer_queue(io.get_executor());
    auto second = tx;
    ASSERT_TRUE(tx.send(pp::Message(pp::Message::Interested{})));
    { auto gone = std::move(tx); }
    { auto gone = std::move(second); }
    auto first = rx.try_recv();
    ASSERT_TRUE(first.request);
    EXPECT_FALSE(first.closed);
    auto after = rx.try_recv();
    EXPECT_FALSE(after.request);
    EXPECT_TRUE(after.closed);
}

TEST(WriterQueue, SendingFailsOnceTheReceiverIsGone) {
    boost::asio::io_context io;
    auto [tx, rx] = pc::make_writer_queue(io.get_executor());
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(pp::Message(pp::Message::Interested{})));
}

TEST(HaveBroadcast, ALaggingReceiverLearnsHowManyItMissed) {
    boost::asio::io_context io;
    pc::HaveBroadcastSender tx(2);
    auto rx = tx.subscribe(io.get_executor());
    for (std::uint32_t i = 0; i < 5; ++i) {
        tx.send(i);
    }
    auto lagged = rx.try_recv();
    EXPECT_EQ(lagged.kind, Kind::Lagged);
    EXPECT_EQ(lagged.skipped, 3u);
    EXPECT_EQ(rx.try_recv().index, 3u);
    EXPECT_EQ(rx.try_recv().index, 4u);
    EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
}

TEST(HaveBroadcast, ReceiversSeeOnlyLaterIndicesAndThenTheEnd) {
    boost::asio::io_context io;
    pc::HaveBroadcastSender tx(8);
    tx.send(1);
    auto rx = tx.subscribe(io.get_executor());
    tx.send(2);
    { auto gone = std::move(tx); }
    auto got = rx.try_recv();
    EXPECT_EQ(got.kind, Kind::Index);
    EXPECT_EQ(got.index, 2u);
    EXPECT_EQ(rx.try_recv().kind, Kind::Closed);
}

}  // namespace
