// A peer downloading from our seeder keeps a fixed number of requests outstanding:
// it asks that many blocks at once, then one more for every block it gets. Either
// its small receive buffer keeps our writes waiting on its reads, or our stream
// takes each write in slow parts as an encrypting one does: both keep our queue
// full. A peer that keeps to the queue our extended handshake offers, or even to
// the queue at which we drop a peer, is never dropped; nor is one that cancels
// requests still queued and asks for others in their place (cancelled requests
// stop counting, although their blocks still come).
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "support/raw_peer.hpp"
#include "swarmkeep/peer_protocol/extended.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/peer_protocol/message.hpp"
#include "swarmkeep/stream_transform.hpp"
#include "torrent_state/live/peer_handler.hpp"

namespace {

namespace pp = swarmkeep_peer_protocol;
using conn_test::Bytes;
using live_test::MiniSession;
using namespace std::chrono_literals;

constexpr std::uint32_t k_block = 16384;
constexpr std::uint32_t k_piece_length = 256 * 1024;
constexpr std::uint32_t k_blocks_per_piece = k_piece_length / k_block;

std::uint32_t field(const Bytes& body, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v = (v << 8) | std::to_integer<std::uint32_t>(body[at + i]);
    }
    return v;
}

pp::Request block_request(std::uint32_t block) {
    return {block / k_blocks_per_piece, (block % k_blocks_per_piece) * k_block, k_block};
}

// Takes at most 64 KiB of a write, as the encrypting stream does, and hands that
// part on whole before it says so. Each part takes a moment before it goes out, as
// encrypting it would, so that the peer has read the part before it and asked
// again while the rest of our write waits.
class WritesInParts final : public swarmkeep::AsyncByteWriter {
public:
    explicit WritesInParts(swarmkeep::BoxedWriter inner) : m_inner(std::move(inner)) {}

    boost::asio::awaitable<std::expected<std::size_t, std::error_code>> write_some(
        std::span<const std::byte> buffer) override {
        const auto part = buffer.first(std::min<std::size_t>(buffer.size(), 65536));
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, 2ms);
        (void)co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        std::size_t done = 0;
        while (done < part.size()) {
            auto n = co_await m_inner->write_some(part.subspan(done));
            if (!n) {
                co_return n;
            }
            if (*n == 0) {
                co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
            }
            done += *n;
        }
        co_return part.size();
    }
    boost::asio::awaitable<std::expected<void, std::error_code>> flush() override {
        co_return co_await m_inner->flush();
    }
    boost::asio::awaitable<std::expected<void, std::error_code>> shutdown() override {
        co_return co_await m_inner->shutdown();
    }

private:
    swarmkeep::BoxedWriter m_inner;
};

class InParts final : public swarmkeep::IncomingStreamTransform {
public:
    [[nodiscard]] std::string debug_text() const override { return "writes in parts"; }
    boost::asio::awaitable<swarmkeep::base::Result<swarmkeep::StreamHalves>> transform(
        swarmkeep_dualstack_sockets::SocketAddr, std::vector<swarmkeep::InfoHash20>,
        swarmkeep::StreamHalves stream) const override {
        co_return swarmkeep::StreamHalves{std::move(stream.reader),
                                          std::make_unique<WritesInParts>(std::move(stream.writer))};
    }
};

// How many requests the peer keeps outstanding.
enum class Keeps : std::uint8_t { AdvertisedQueue, DropLimit };

struct QueueCase {
    const char* name;
    Keeps keeps;
    // A receive buffer this small, or slow parts (with the peer reading all it
    // can, so that hardly any of our blocks wait in the sockets unread).
    bool writes_in_parts;
    // Before reading anything, this many times: cancel the last 256 requests and
    // ask 256 other blocks instead.
    std::uint32_t cancel_rounds;
};

class UploadQueue : public testing::TestWithParam<QueueCase> {};

TEST_P(UploadQueue, APeerThatKeepsToItIsNeverDropped) {
    namespace live = swarmkeep::torrent_state::live;
    const auto& c = GetParam();
    conn_test::TempDir dir;
    // More blocks than the drop limit and the cancelled ones together.
    constexpr std::uint32_t blocks = live::max_queued_uploads_per_peer + 256;
    static_assert(blocks % k_blocks_per_piece == 0);
    const auto torrent =
        live_test::generate_torrent("queue", {{"a.bin", std::size_t{blocks} * k_block}}, k_piece_length, 29);
    torrent.write_data(dir.path());
    auto session = MiniSession::create();
    if (c.writes_in_parts) {
        session->set_incoming_transform(std::make_shared<InParts>());
    }
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    auto managed = session->add(torrent, dir.path());
    ASSERT_TRUE(session->wait_live(*managed));

    conn_test::RawPeer peer(port, 5s, c.writes_in_parts ? std::nullopt : std::optional<int>(16384));
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(conn_test::handshake_bytes(pp::reserved_bits::extension_protocol, torrent.info_hash,
                                                     conn_test::id_from_text("queue keeper"))));
    ASSERT_TRUE(peer.read_exact(pp::handshake_len));
    std::optional<std::uint32_t> reqq;
    bool unchoked = false;
    for (int frames = 0; frames < 16 && !(reqq && unchoked); ++frames) {
        const auto body = peer.read_frame();
        ASSERT_TRUE(body);
        if (body->size() >= 2 && (*body)[0] == std::byte{20} && (*body)[1] == std::byte{0}) {
            const auto theirs = pp::ExtendedHandshake::deserialize(Bytes(body->begin() + 2, body->end()));
            ASSERT_TRUE(theirs && theirs->reqq);
            reqq = *theirs->reqq;
        }
        unchoked = unchoked || (body->size() == 1 && (*body)[0] == std::byte{1});
    }
    ASSERT_TRUE(reqq && unchoked);
    ASSERT_TRUE(peer.send(conn_test::message_bytes(pp::Message::Interested{})));

    const std::uint32_t keep = c.keeps == Keeps::AdvertisedQueue ? *reqq : live::max_queued_uploads_per_peer;
    std::vector<bool> wanted(blocks, false);
    std::uint32_t next = 0;
    const auto ask = [&] {
        wanted[next] = true;
        return peer.send(conn_test::message_bytes(pp::Message::Request{block_request(next++)}));
    };
    // The first requests in one send, so that they arrive together.
    Bytes burst;
    for (std::uint32_t i = 0; i < keep; ++i) {
        wanted[next] = true;
        const Bytes request = conn_test::message_bytes(pp::Message::Request{block_request(next++)});
        burst.insert(burst.end(), request.begin(), request.end());
    }
    ASSERT_TRUE(peer.send(burst));
    std::uint32_t cancelled = 0;
    for (std::uint32_t round = 0; round < c.cancel_rounds; ++round) {
        for (std::uint32_t b = next - 256; b < next; ++b) {
            wanted[b] = false;
            ++cancelled;
            ASSERT_TRUE(peer.send(conn_test::message_bytes(pp::Message::Cancel{{block_request(b)}})));
        }
        for (int i = 0; i < 256; ++i) {
            ASSERT_TRUE(ask());
        }
    }

    // Each wanted block that comes is replaced by the next one; the blocks of
    // cancelled requests still come and are not counted.
    std::vector<bool> got(blocks, false);
    std::uint32_t outstanding = keep;
    std::uint32_t late = 0;
    while (outstanding > 0) {
        const auto body = peer.read_frame();
        ASSERT_TRUE(body) << "dropped with " << outstanding << " requests outstanding, next block " << next;
        if (body->size() != 9 + k_block || (*body)[0] != std::byte{7}) {
            continue;
        }
        const std::uint32_t block = field(*body, 1) * k_blocks_per_piece + field(*body, 5) / k_block;
        ASSERT_LT(block, blocks);
        if (!wanted[block] || got[block]) {
            ++late;
            continue;
        }
        got[block] = true;
        const std::size_t at = std::size_t{block} * k_block;
        ASSERT_TRUE(std::equal(body->begin() + 9, body->end(), torrent.files.front().second.begin() + at));
        if (next < blocks) {
            ASSERT_TRUE(ask());
        } else {
            --outstanding;
        }
    }
    EXPECT_EQ(got, wanted);
    EXPECT_LE(late, cancelled);
    EXPECT_FALSE(peer.closed());
}

INSTANTIATE_TEST_SUITE_P(Seeder, UploadQueue,
                         testing::Values(QueueCase{"KeepsToTheAdvertisedQueue", Keeps::AdvertisedQueue, false, 0},
                                         QueueCase{"KeepsToTheDropLimit", Keeps::DropLimit, false, 0},
                                         // Our count of a block ends when a part with its last bytes is
                                         // handed on, before the peer can have it and ask again, not
                                         // once the whole batch is.
                                         QueueCase{"KeepsToTheDropLimitWithWritesInParts", Keeps::DropLimit, true, 0},
                                         // Without counting them out, 1280 cancelled requests would take
                                         // the queue past the drop limit.
                                         QueueCase{"CancelsAndAsksAgain", Keeps::AdvertisedQueue, false, 5}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
