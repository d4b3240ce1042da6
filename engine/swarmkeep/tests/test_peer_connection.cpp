// Peer connections against fake peers on loopback: the opening exchange in both
// directions, the writer's and reader's behaviour, and hostile or broken peers,
// each of which must end the connection with its error and leave nothing behind.
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "peer_connection/peer_connection.hpp"
#include "peer_connection/with_timeout.hpp"
#include "stream_connect/tcp_halves.hpp"
#include "support/conn_support.hpp"
#include "support/test_handler.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

// Test listings show a case by its name.
template <class Case>
requires requires(const Case& c) { c.name; }
// gtest finds this overload by argument-dependent lookup, so it has to stay in the same namespace
// as the case structs. The constraint limits it to types with a name member; other types keep
// gtest's default printing.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

namespace asio = boost::asio;
namespace pp = swarmkeep_peer_protocol;
namespace sds = swarmkeep_dualstack_sockets;
namespace pc = swarmkeep::peer_connection;
using asio::experimental::awaitable_operators::operator&&;
using conn_test::Bytes;
using conn_test::tcp;
using swarmkeep::Error;
using namespace std::chrono_literals;

// Info hashes and peer ids are 20 bytes on the wire, and each of these four texts is exactly 20
// characters long.
const conn_test::Id20 k_hash = conn_test::id_from_text("info-hash-0123456789");
const conn_test::Id20 k_other_hash = conn_test::id_from_text("another-torrent-0000");
const conn_test::Id20 k_ours = conn_test::id_from_text("-FW0001-ourselves123");
const conn_test::Id20 k_theirs = conn_test::id_from_text("-TR3000-theirs123456");
// Both bits make the connection open with an extended handshake. Tests that answer with
// fast_extension alone skip that step, so the first frame they read is Unchoke.
constexpr std::uint64_t k_ext = pp::reserved_bits::extension_protocol | pp::reserved_bits::fast_extension;
// Bounds each single wait of the fake peer. It is longer than the 3s read_write_timeout set by the
// fixture, so a stalled connection reports its own timeout before the fake peer gives up, and
// shorter than the 30s cap on a whole run.
constexpr auto k_limit = 5000ms;

using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

// The message may refer into the frame's bytes, so the caller must keep the frame alive for as
// long as it uses the result. Input that does not parse gives nullopt.
std::optional<pp::Message> decode(const Bytes& frame) {
    auto m = pp::Message::deserialize(pp::ByteView(frame));
    if (!m) {
        return std::nullopt;
    }
    return std::move(m->value);
}

// Reads the next frame and returns its debug form ("<none>" when nothing came).
asio::awaitable<std::string> next_frame_text(tcp::socket& s) {
    // The frame is local to this coroutine, which is why a string is returned and not the message
    // that refers into it.
    auto frame = co_await conn_test::read_frame(s, k_limit);
    if (!frame) {
        co_return "<none>";
    }
    auto m = decode(*frame);
    co_return m ? m->to_string() : std::string("<undecodable>");
}

// Reads everything until the other side closes: what arrived, or none if it never closed.
asio::awaitable<std::optional<Bytes>> rest_until_eof(tcp::socket& s) {
    co_return co_await conn_test::read_to_eof(s, k_limit);
}

// Holds one side's collaborators (handler, options, connector, queue, have broadcast) and a
// loopback listener that plays the other side. A test adjusts these members first and then calls
// run_outgoing, which builds the connection from them; changing them afterwards has no effect on
// how that connection is constructed.
class PeerConnectionTest : public ::testing::Test {
protected:
    PeerConnectionTest() {
        options.read_write_timeout = 3s;
        // create returns a result, dereferenced here without a check because the default
        // configuration is expected to succeed. A test that needs another connector replaces this
        // member before its run.
        connector = std::move(*swarmkeep::stream_connect::StreamConnector::create({}));
    }

    sds::SocketAddr peer_addr() const { return sds::SocketAddr(sds::IpAddr::v4({127, 0, 0, 1}), listener.port()); }

    // Two levels of failure are kept apart: the outer optional is empty when the run did not
    // finish in time, while the inner Result carries the error the connection itself ended with.
    struct Outcome {
        std::optional<swarmkeep::Result<void>> result;
        bool ended = false;  // the connection and the fake peer ended, nothing left running
    };

    // Runs our outgoing connection against the fake peer to both their ends.
    Outcome run_outgoing(Script script) {
        // Built here and not in the constructor, so that whatever the test has set in handler,
        // options, connector and piece_count is what the connection gets. It is a local that
        // outlives run_to_end, which the coroutines below depend on.
        pc::PeerConnection conn(peer_addr(), k_hash, k_ours, handler, options,
                                swarmkeep::spawn_utils::BlockingRunner(1, nullptr), connector, piece_count);
        // The receiver is moved out of the fixture, so run_outgoing can be used once per test.
        auto rx = std::move(writer_rx);
        // Subscribed before anything runs, so that a Have broadcast from inside the script already
        // has a receiver.
        auto have_rx = have.subscribe(io.get_executor());
        // Both lambdas are named locals on purpose: a coroutine lambda reaches its captures
        // through the closure object, which must stay alive until the coroutine has finished.
        auto task = [&]() -> asio::awaitable<swarmkeep::Result<void>> {
            auto fake = [&]() -> asio::awaitable<void> {
                auto socket = co_await listener.accept();
                co_await script(socket);
                // Only the sending side is shut down. The connection's reader then meets end of
                // stream, while the fake peer can still read and so can observe the connection
                // closing its own socket.
                if (fake_closes) {
                    boost::system::error_code ignored;
                    socket.shutdown(tcp::socket::shutdown_send, ignored);
                }
                // A script that has already read to the end sets the flag itself; there would be
                // nothing left to wait for here.
                if (!peer_saw_eof) {
                    peer_saw_eof = co_await conn_test::wait_for_eof(socket, k_limit);
                }
            };
            // Waits for both halves and yields the connection's Result, since the fake peer
            // returns nothing. An error in that Result is an ordinary value, not an exception, so
            // it does not cancel the fake peer, which goes on to check for the close.
            co_return co_await (conn.manage_peer_outgoing(std::move(rx), std::move(have_rx)) && fake());
        };
        auto r = conn_test::run_to_end(io, task(), 30s);
        return Outcome{std::move(r.value), r.ended};
    }

    // The fake peer's side of the handshake: reads ours, answers with its own.
    static asio::awaitable<std::optional<Bytes>> answer(tcp::socket& s, std::uint64_t reserved,
                                                        const conn_test::Id20& hash = k_hash,
                                                        const conn_test::Id20& id = k_theirs) {
        // A handshake is 68 bytes: 1 length byte, 19 of protocol name, 8 reserved, 20 of info hash
        // and 20 of peer id. Ours is read in full before the answer goes out, and is returned as
        // none if it did not arrive.
        auto ours = co_await conn_test::read_exact(s, 68, k_limit);
        co_await conn_test::send_all(s, conn_test::handshake_bytes(reserved, hash, id));
        co_return ours;
    }

    // Shared ending for the tests: nothing still running, the socket seen closed from the other
    // end, and a result present. Which error the result holds is left to each test.
    void expect_clean_end(const Outcome& out) {
        EXPECT_TRUE(out.ended) << "a task or socket was left behind";
        EXPECT_TRUE(peer_saw_eof) << "the connection did not close its socket";
        ASSERT_TRUE(out.result.has_value());
    }

    // Declared first because the listener and the writer queue are built on it; members are
    // destroyed in reverse order, so it also outlives them.
    asio::io_context io;
    conn_test::Listener listener{io};
    std::shared_ptr<conn_test::RecordingHandler> handler = std::make_shared<conn_test::RecordingHandler>();
    pc::PeerConnectionOptions options;
    std::shared_ptr<swarmkeep::stream_connect::StreamConnector> connector;
    std::uint32_t piece_count = 0;
    std::pair<pc::WriterQueueSender, pc::WriterQueueReceiver> queue = pc::make_writer_queue(io.get_executor());
    // A reference to the sender inside queue, not a second sender. Moving from it therefore takes
    // away the only one the fixture holds, which is how a test closes the queue.
    pc::WriterQueueSender& writer_tx = queue.first;
    pc::WriterQueueReceiver writer_rx = std::move(queue.second);
    pc::HaveBroadcastSender have{16};
    // Set by run_outgoing after its own wait, or by a script that consumed the end of the stream
    // itself.
    bool peer_saw_eof = false;
    // Whether the fake peer closes its sending side once its script is done.
    bool fake_closes = true;
};

struct ReservedCase {
    const char* name;
    bool v2;
    // The expected eighth reserved byte: 0x04 for the fast extension, and 0x14 (0x04 | 0x10) when
    // the handler reports v2.
    std::uint8_t last_byte;
};

class OurHandshake : public PeerConnectionTest, public ::testing::WithParamInterface<ReservedCase> {};

TEST_P(OurHandshake, CarriesTheReservedBitsInfoHashAndPeerId) {
    handler->v2 = GetParam().v2;
    std::optional<Bytes> ours;
    // The script reads our handshake and returns without answering, so the shutdown in
    // run_outgoing is what the connection sees in place of a reply.
    auto out = run_outgoing(
        [&](tcp::socket& s) -> asio::awaitable<void> { ours = co_await conn_test::read_exact(s, 68, k_limit); });
    expect_clean_end(out);
    ASSERT_TRUE(ours);
    // The sixth byte, 0x10, is the extension protocol bit and is the same in both cases; only the
    // last byte depends on v2.
    const Bytes expected_reserved = {std::byte{0}, std::byte{0},    std::byte{0}, std::byte{0},
                                     std::byte{0}, std::byte{0x10}, std::byte{0}, std::byte{GetParam().last_byte}};
    // Offsets follow the layout: 1 + 19 bytes of protocol name end at 20, the reserved bytes at
    // 28, the info hash at 48 and the peer id at 68.
    EXPECT_EQ(Bytes(ours->begin() + 20, ours->begin() + 28), expected_reserved);
    EXPECT_EQ(Bytes(ours->begin() + 28, ours->begin() + 48), Bytes(k_hash.begin(), k_hash.end()));
    EXPECT_EQ(Bytes(ours->begin() + 48, ours->end()), Bytes(k_ours.begin(), k_ours.end()));
    // The fake closed instead of answering.
    EXPECT_EQ(out.result->error().message(), "peer disconnected while reading handshake");
}

INSTANTIATE_TEST_SUITE_P(Cases, OurHandshake,
                         ::testing::Values(ReservedCase{"v1", false, 0x04}, ReservedCase{"v2", true, 0x14}),
                         [](const auto& p) { return std::string(p.param.name); });

// The hash and id are what the fake peer puts in its answer; text is the error the connection must
// end with.
struct RefusedCase {
    const char* name;
    conn_test::Id20 hash;
    conn_test::Id20 id;
    const char* text;
};

class RefusedHandshake : public PeerConnectionTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedHandshake, EndsBeforeTheHandlerSeesIt) {
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, k_ext, GetParam().hash, GetParam().id);
    });
    expect_clean_end(out);
    ASSERT_FALSE(*out.result);
    EXPECT_EQ(out.result->error().message(), GetParam().text);
    // on_handshake must be absent: the checks on the peer's hash and id come before the handler is
    // told about the handshake.
    EXPECT_EQ(handler->calls_copy(), std::vector<std::string>{"on_connected"});
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedHandshake,
                         ::testing::Values(RefusedCase{"other_torrent", k_other_hash, k_theirs, "wrong info hash"},
                                           RefusedCase{"our_own_id", k_hash, k_ours, "connecting to ourselves"},
                                           // The info hash is checked first.
                                           RefusedCase{"both", k_other_hash, k_ours, "wrong info hash"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(PeerConnectionTest, WithoutTheExtensionBitTheLoopStartsAtOnce) {
    std::string first;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        first = co_await next_frame_text(s);
    });
    expect_clean_end(out);
    // The peer did not offer the extension protocol, so no extended handshake may come before this
    // frame.
    EXPECT_EQ(first, "Unchoke");
    EXPECT_EQ(handler->calls_copy(), (std::vector<std::string>{"on_connected", "on_handshake"}));
    // The script returned after one frame and the fake peer shut down its sending side, which is
    // the normal way these runs end.
    EXPECT_EQ(out.result->error().message(), "peer disconnected");
}

TEST_F(PeerConnectionTest, TheExtendedHandshakeNamesOurExtensionsVersionAndTheirAddress) {
    Bytes frame;  // the decoded message refers into it
    std::string second;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, k_ext);
        frame = (co_await conn_test::read_frame(s, k_limit)).value_or(Bytes{});
        second = co_await next_frame_text(s);
    });
    expect_clean_end(out);
    auto ext = decode(frame);
    ASSERT_TRUE(ext);
    const auto* e = ext->get_if<pp::Message::Extended>();
    ASSERT_NE(e, nullptr);
    const auto* hs = e->message.get_if<pp::ExtendedHandshake>();
    ASSERT_NE(hs, nullptr);
    // These are the ids we ask the peer to use towards us. The ids we use towards the peer come
    // from its own handshake, as TheirExtensionIdsNumberOurExtensionMessages shows.
    EXPECT_EQ(hs->m, (pp::ExtendedMessageIds{3, 1}));
    ASSERT_TRUE(hs->v);
    EXPECT_EQ(swarmkeep_bencode::as_text(*hs->v), "Ferrowisp 0.1");
    ASSERT_TRUE(hs->yourip);
    // The address we see the peer at, which is loopback because the fake peer listens there.
    EXPECT_EQ(pp::to_string(*hs->yourip), "127.0.0.1");
    // Optional fields with nothing to announce must be left out entirely, not sent with a zero or
    // empty value.
    EXPECT_FALSE(hs->p || hs->reqq || hs->metadata_size || hs->upload_only);
    EXPECT_EQ(second, "Unchoke");
}

TEST_F(PeerConnectionTest, BytesSentWithTheHandshakeAreTheLoopsFirstInput) {
    pp::ExtendedHandshake theirs;
    theirs.m = pp::ExtendedMessageIds{2, 5};
    // Sent as one block, so the read that completes the handshake may already hold some or all of
    // the messages behind it. Bytes left over must be handed on to the message loop; if they were
    // dropped, the loop would lose messages or start in the middle of one.
    const Bytes burst = conn_test::concat({
        conn_test::handshake_bytes(k_ext, k_hash, k_theirs),
        conn_test::message_bytes(pp::Message::Extended{pp::ExtendedMessage(theirs)}),
        conn_test::message_bytes(pp::Message::Bitfield{conn_test::bytes_of("\xe0")}),
        conn_test::message_bytes(pp::Message::Have{2}),
    });
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await conn_test::read_exact(s, 68, k_limit);
        co_await conn_test::send_all(s, burst);
        (void)co_await next_frame_text(s);  // our extended handshake
        (void)co_await next_frame_text(s);  // Unchoke
    });
    expect_clean_end(out);
    const auto received = handler->received_copy();
    // Three and not four: the plain handshake is not among the received messages, and the other
    // three must arrive in the order they were sent.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_TRUE(received[0].starts_with("ExtendedHandshake")) << received[0];
    EXPECT_TRUE(received[1].starts_with("Bitfield")) << received[1];
    EXPECT_EQ(received[2], "Have(2)");
}

TEST_F(PeerConnectionTest, AFailingHandshakeStepSendsNoExtendedHandshake) {
    // Makes the handler's handshake step fail with this text, after the peer's answer has been
    // accepted and before we send anything further.
    handler->handshake_error = "not for us";
    std::optional<Bytes> after;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, k_ext);
        after = co_await rest_until_eof(s);
        // Reading to the end has already consumed the close, so the flag is set to skip the second
        // wait in run_outgoing. It proves nothing by itself here; the check that after holds a
        // value is what shows the socket was closed.
        peer_saw_eof = true;
    });
    EXPECT_TRUE(out.ended);
    ASSERT_TRUE(after);
    // Present but empty: the socket closed and not one byte followed our handshake.
    EXPECT_TRUE(after->empty());
    EXPECT_EQ(out.result->error().message(), "not for us");
    EXPECT_TRUE(out.result->error().is<Error::General>());
}

TEST_F(PeerConnectionTest, AnIdleWriterSendsKeepAlives) {
    // Short enough for two idle periods to pass in about 400ms, far below the limit of each frame
    // read.
    options.keep_alive_interval = 200ms;
    std::vector<std::string> frames;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        for (int i = 0; i < 3; ++i) {
            frames.push_back(co_await next_frame_text(s));
        }
    });
    expect_clean_end(out);
    // After Unchoke the queue stays empty, so each further frame can only come from the idle
    // interval running out.
    EXPECT_EQ(frames, (std::vector<std::string>{"Unchoke", "KeepAlive", "KeepAlive"}));
}

TEST_F(PeerConnectionTest, DroppingEverySenderEndsWithTorrentIsNotLive) {
    // The braces in the script move the fixture's sender into a local that dies at once. The
    // writer then finds its queue closed with no sender left, and ends the connection with this
    // error.
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        (void)co_await next_frame_text(s);
        { auto dropped = std::move(writer_tx); }
    });
    expect_clean_end(out);
    EXPECT_EQ(out.result->error().message(), "torrent is not live");
}

struct DisconnectCase {
    const char* name;
    // Without a reason the error is a fixed text; with one, the reason is appended to a different
    // text.
    std::optional<std::string> reason;
    const char* text;
};

class Disconnect : public PeerConnectionTest, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(Disconnect, EndsTheWriterAndNothingQueuedBehindItIsSent) {
    std::optional<Bytes> after;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        (void)co_await next_frame_text(s);  // Unchoke
        std::optional<swarmkeep::base::Error> reason;
        if (GetParam().reason) {
            reason.emplace(*GetParam().reason);
        }
        // Nothing suspends between the two sends, so Interested is already queued behind the
        // Disconnect when the writer gets to it. The writer must stop at the Disconnect and not
        // drain the rest.
        writer_tx.send(pc::WriterRequest::Disconnect{reason});
        writer_tx.send(pp::Message(pp::Message::Interested{}));
        after = co_await rest_until_eof(s);
        peer_saw_eof = true;
    });
    EXPECT_TRUE(out.ended);
    ASSERT_TRUE(after);
    // An Interested message would show up here as five bytes.
    EXPECT_TRUE(after->empty());
    EXPECT_EQ(out.result->error().message(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, Disconnect,
                         ::testing::Values(DisconnectCase{"without_reason", std::nullopt, "disconnect requested"},
                                           DisconnectCase{"with_reason", std::string("enough"),
                                                          "disconnecting peer, reason: enough"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(PeerConnectionTest, AnExtensionMessageBeforeThePeersIdsIsASerializeError) {
    fake_closes = false;  // the writer must be the half that ends
    // The answer lacks the extension bit and no extended handshake follows, so the connection
    // never learns which id the peer wants for ut_metadata and cannot number the request.
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        (void)co_await next_frame_text(s);
        writer_tx.send(pc::WriterRequest::UtMetadata{pp::UtMetadata::Request{0}, nullptr});
    });
    expect_clean_end(out);
    // The kind is checked as well as the text: this is a failure to write a message, not a fault
    // in something the peer sent.
    ASSERT_TRUE(out.result->error().is<Error::ProtoSerialize>());
    EXPECT_EQ(out.result->error().message(),
              "need peer's handshake to serialize ut_metadata, or peer does't support ut_metadata");
}

TEST_F(PeerConnectionTest, TheirExtensionIdsNumberOurExtensionMessages) {
    pp::ExtendedHandshake theirs;
    // Chosen to differ from our own ids, 3 and 1, so that a request numbered from the wrong side's
    // table would be caught.
    theirs.m = pp::ExtendedMessageIds{9, 5};
    Bytes request;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, k_ext);
        const Bytes ext = conn_test::message_bytes(pp::Message::Extended{pp::ExtendedMessage(theirs)});
        co_await conn_test::send_all(s, ext);
        (void)co_await next_frame_text(s);  // our extended handshake
        (void)co_await next_frame_text(s);  // Unchoke
        // The reader has stored their ids once their handshake reached the handler.
        while (handler->received_copy().empty()) {
            // Suspending lets the reader run; a loop without it would block the very progress it
            // waits for. The loop has no limit of its own and relies on the 30s cap of the run.
            co_await conn_test::sleep_for(10ms);
        }
        writer_tx.send(pc::WriterRequest::UtMetadata{pp::UtMetadata::Request{4}, nullptr});
        auto frame = co_await conn_test::read_frame(s, k_limit);
        if (frame) {
            request = *frame;
        }
    });
    expect_clean_end(out);
    // Six bytes reach as far as the extension id: 4 of length, 1 of message id and 1 of extension
    // id.
    ASSERT_GE(request.size(), 6u);
    // 20 is the message id that the extension protocol gives to all extended messages; the byte
    // after it selects the extension.
    EXPECT_EQ(request[4], std::byte{20});
    EXPECT_EQ(request[5], std::byte{9});
}

TEST_F(PeerConnectionTest, AQueuedChunkIsReadAndSentAsOnePieceMessage) {
    Bytes piece;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        (void)co_await next_frame_text(s);
        // The first number is the piece index and the last two are the size and the offset within
        // the piece, here the second 16384 bytes of piece 2.
        writer_tx.send(pc::WriterRequest::ReadChunkRequest{swarmkeep::ChunkInfo{2, 1, 9, 16384, 16384}});
        auto frame = co_await conn_test::read_frame(s, k_limit);
        if (frame) {
            piece = *frame;
        }
    });
    expect_clean_end(out);
    // 4 bytes of length, 1 of message id, 4 of index, 4 of begin and 16384 of data make 16397.
    ASSERT_EQ(piece.size(), 16397u);
    auto m = decode(piece);
    ASSERT_TRUE(m);
    const auto* p = m->get_if<pp::Message::Piece>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->index, 2u);
    EXPECT_EQ(p->begin, 16384u);
    Bytes block(16384);
    p->block.copy_to(block);
    // The test handler's data is the low byte of the offset in the piece times 7. At 16384 that is
    // 0, and at 16484 it is 115388 mod 256 = 188, so a block read from a shifted offset would not
    // match.
    EXPECT_EQ(block[0], static_cast<std::byte>(16384 * 7));
    EXPECT_EQ(block[100], static_cast<std::byte>((16384 + 100) * 7));
    // Counts the bytes of the block only, without the 13 bytes in front of it.
    EXPECT_EQ(handler->uploaded, 16384u);
}

TEST_F(PeerConnectionTest, QueuedMessagesAndBlocksLeaveInQueueOrderWithTheirBytes) {
    // Everything is queued before the writer wakes, so it goes out gathered.
    struct Expected {
        std::string text;
        std::optional<swarmkeep::ChunkInfo> chunk;
    };
    const swarmkeep::ChunkInfo a{0, 0, 0, 16384, 0};
    const swarmkeep::ChunkInfo b{1, 1, 3, 16384, 16384};
    // A short block between full ones: the lengths have to come from each request, not from a
    // fixed block size.
    const swarmkeep::ChunkInfo tail{2, 0, 4, 100, 0};
    // Messages and blocks alternate so that a writer that grouped them by kind would fail. The
    // script below must queue them in this same order.
    const std::vector<Expected> expected{
        {"Interested", std::nullopt},   {"", a}, {"Have(7)", std::nullopt}, {"", b}, {"", tail},
        {"NotInterested", std::nullopt}};
    std::vector<Bytes> frames;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        (void)co_await next_frame_text(s);
        writer_tx.send(pp::Message(pp::Message::Interested{}));
        writer_tx.send(pc::WriterRequest::ReadChunkRequest{a});
        writer_tx.send(pp::Message(pp::Message::Have{7}));
        writer_tx.send(pc::WriterRequest::ReadChunkRequest{b});
        writer_tx.send(pc::WriterRequest::ReadChunkRequest{tail});
        writer_tx.send(pp::Message(pp::Message::NotInterested{}));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            auto frame = co_await conn_test::read_frame(s, k_limit);
            // Stops at the first missing frame, so the size check after the run reports it instead
            // of the loop waiting out the limit again for each remaining one.
            if (!frame) {
                break;
            }
            frames.push_back(std::move(*frame));
        }
    });
    expect_clean_end(out);
    // Must be fatal: the loop below indexes frames by the positions of expected.
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto m = decode(frames[i]);
        ASSERT_TRUE(m) << i;
        if (!expected[i].chunk) {
            EXPECT_EQ(m->to_string(), expected[i].text) << i;
            continue;
        }
        const auto& c = *expected[i].chunk;
        const auto* p = m->get_if<pp::Message::Piece>();
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p->index, c.piece_index) << i;
        EXPECT_EQ(p->begin, c.offset) << i;
        // Sized from what arrived and compared with the request before any byte is read, which
        // keeps the byte loop within both.
        Bytes block(p->block.size());
        p->block.copy_to(block);
        ASSERT_EQ(block.size(), c.size) << i;
        for (std::size_t k = 0; k < block.size(); ++k) {
            // Fatal, so that one shifted block gives a single failure and not thousands.
            ASSERT_EQ(block[k], static_cast<std::byte>((c.offset + k) * 7)) << i << " byte " << k;
        }
    }
    // Two full blocks and the tail: 32768 + 100 = 32868 bytes.
    EXPECT_EQ(handler->uploaded, 16384u * 2 + 100u);
}

TEST_F(PeerConnectionTest, APeerThatStopsReadingIsDroppedWhenAWriteTakesTooLong) {
    // Far more than the socket buffers hold, while the peer reads nothing: a
    // write stalls, and only the write limit (not the long idle limit) ends it.
    options.read_write_timeout = 300ms;
    options.idle_timeout = 60s;
    // The fake peer keeps its sending side open, so end of stream cannot end the connection before
    // the write limit does.
    fake_closes = false;
    // 4096 blocks of 16384 bytes are 64 MiB.
    constexpr std::uint32_t blocks = 4096;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        for (std::uint32_t i = 0; i < blocks; ++i) {
            writer_tx.send(pc::WriterRequest::ReadChunkRequest{swarmkeep::ChunkInfo{i, 0, i, 16384, 0}});
        }
        // Ten times the write limit without reading a byte. Only after this does run_outgoing read
        // on to see the close, by which time the write must have timed out.
        co_await conn_test::sleep_for(std::chrono::milliseconds(3000));
    });
    expect_clean_end(out);
    EXPECT_EQ(out.result->error().message(), "timeout writing");
    // The total would be 67108864; staying below it shows that blocks which never left were not
    // counted.
    EXPECT_LT(handler->uploaded, std::uint64_t{blocks} * 16384);
}

TEST_F(PeerConnectionTest, AFailedChunkReadEndsWithReadChunk) {
    // The handler fails the chunk read with this text, and the connection puts its own prefix
    // before it.
    handler->chunk_error = "disk gone";
    fake_closes = false;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        (void)co_await next_frame_text(s);
        writer_tx.send(pc::WriterRequest::ReadChunkRequest{swarmkeep::ChunkInfo{0, 0, 0, 16384, 0}});
    });
    expect_clean_end(out);
    EXPECT_EQ(out.result->error().message(), "error reading chunk: disk gone");
    // A block counts as uploaded only once it has been sent, so a failed read adds nothing.
    EXPECT_EQ(handler->uploaded, 0u);
}

TEST_F(PeerConnectionTest, HavesGoOutOnlyWhereTheHandlerWantsThem) {
    handler->transmit_have = [](std::uint32_t index) { return index != 6; };
    std::vector<std::string> frames;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        (void)co_await next_frame_text(s);
        // The unwanted index goes first. If the filter were not applied, Have(6) would be the
        // first frame, so reading a single frame is enough to tell.
        have.send(6);
        have.send(5);
        frames.push_back(co_await next_frame_text(s));
        // A Disconnect without a reason ends the run from our side once the frame has been read.
        writer_tx.send(pc::WriterRequest::Disconnect{});
    });
    expect_clean_end(out);
    EXPECT_EQ(frames, std::vector<std::string>{"Have(5)"});
}

TEST_F(PeerConnectionTest, AClosedBroadcastIsReportedOnceAndTheQueueStillServed) {
    // Has to exist before the run starts, so that the writer's log line falls within its lifetime.
    swarmkeep::log::Capture capture;
    std::vector<std::string> frames;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        (void)co_await next_frame_text(s);
        { auto gone = std::move(have); }
        // Gives the writer time to notice the closed broadcast while its queue is empty. If it
        // went on polling the closed channel, further log lines would pile up during this wait.
        co_await conn_test::sleep_for(50ms);
        writer_tx.send(pp::Message(pp::Message::Interested{}));
        frames.push_back(co_await next_frame_text(s));
        writer_tx.send(pc::WriterRequest::Disconnect{});
    });
    expect_clean_end(out);
    // The queued message still goes out, so the end of the broadcast does not end the writer.
    EXPECT_EQ(frames, std::vector<std::string>{"Interested"});
    int lines = 0;
    for (const auto& r : capture.records()) {
        lines += r.message == "broadcast channel closed, will not poll it anymore" ? 1 : 0;
    }
    // Exactly one: none would mean the closure went unreported, more would mean the channel was
    // still being polled.
    EXPECT_EQ(lines, 1);
}

TEST_F(PeerConnectionTest, AFragmentingPeerIsUnderstood) {
    // 68 bytes of handshake, 6 of Bitfield and 9 of Have make 83 bytes, sent one at a time below.
    const Bytes all = conn_test::concat({
        conn_test::handshake_bytes(pp::reserved_bits::fast_extension, k_hash, k_theirs),
        conn_test::message_bytes(pp::Message::Bitfield{conn_test::bytes_of("\xf0")}),
        conn_test::message_bytes(pp::Message::Have{7}),
    });
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await conn_test::read_exact(s, 68, k_limit);
        for (std::byte b : all) {
            Bytes one(1, b);  // no braced list inside co_await: g++ 12 miscompiles it
            co_await conn_test::send_all(s, one);
            // The pause makes it likely that each byte arrives in a read of its own, so that the
            // reader must carry partial lengths and partial messages over from one read to the
            // next.
            co_await conn_test::sleep_for(1ms);
        }
        (void)co_await next_frame_text(s);
    });
    expect_clean_end(out);
    EXPECT_EQ(handler->received_copy(), (std::vector<std::string>{"Bitfield { len: 1 }", "Have(7)"}));
}

// Peers that misbehave after our handshake; each ends the connection with its error.
struct HostileCase {
    const char* name;
    // When false, the fake peer neither reads ours nor answers, and then_send arrives where the
    // connection expects a handshake.
    bool answer_handshake;
    // Empty means the peer stays silent.
    Bytes then_send;
    const char* text;
};

class HostilePeer : public PeerConnectionTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePeer, IsDroppedWithItsError) {
    // Both limits are short because the silent cases stall at different points: before the
    // handshake, between messages and inside one. Each must end well within the fake peer's 5s
    // wait for the close.
    options.read_write_timeout = 300ms;
    options.idle_timeout = 300ms;
    // No end of stream is sent, so the connection has to drop the peer by its own decision.
    fake_closes = false;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        if (GetParam().answer_handshake) {
            (void)co_await answer(s, pp::reserved_bits::fast_extension);
        }
        if (!GetParam().then_send.empty()) {
            co_await conn_test::send_all(s, GetParam().then_send);
        }
    });
    expect_clean_end(out);
    EXPECT_EQ(out.result->error().message(), GetParam().text);
}

TEST_F(PeerConnectionTest, APeerQuietForLongerThanOneReadIsKept) {
    // Silence between messages is bounded by the idle limit, not by the limit of
    // one read: a peer waiting for its turn is not a dead peer.
    options.read_write_timeout = 200ms;
    // The silence of 1s lies between the two limits: five times the limit of one read and a fifth
    // of the idle limit.
    options.idle_timeout = 5s;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        co_await conn_test::sleep_for(std::chrono::milliseconds(1000));
        // A length of zero is a keep-alive. The explicit count of 4 is needed because a string
        // built from the bare literal would stop at its first zero byte and be empty.
        co_await conn_test::send_all(s, conn_test::bytes_of(std::string("\x00\x00\x00\x00", 4)));
    });
    expect_clean_end(out);
    // A "timeout reading" here would mean the silence had been measured against the limit of one
    // read.
    EXPECT_EQ(out.result->error().message(), "peer disconnected");
}

// The counts are frame length plus the 4 length bytes, less what has arrived. For the HTTP request
// that is 1195725856 + 4 - 18 = 1195725842. For the largest length it is 4294967295 + 4 - 4, a sum
// that needs more than 32 bits on the way. In the half message, 5 bytes are announced and 1
// follows; 99 is 0x63, and 120 is the character 'x' read as the length of the protocol name.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePeer,
    ::testing::Values(HostileCase{"silent_before_handshake", false, {}, "timeout reading"},
                      HostileCase{"silent_after_handshake", true, {}, "timeout reading"},
                      HostileCase{"half_a_message_then_silence", true,
                                  conn_test::bytes_of(std::string("\x00\x00\x00\x05\x04", 5)), "timeout reading"},
                      HostileCase{"unknown_message", true,
                                  conn_test::bytes_of(std::string("\x00\x00\x00\x02\x63\x00", 6)),
                                  "error deserializing message: unsupported message id 99"},
                      // "GET " read as a frame length of 1195725856 bytes.
                      HostileCase{"http_request", true, conn_test::bytes_of("GET / HTTP/1.1\r\n\r\n"),
                                  "read buffer is full. need_additional_bytes=1195725842"},
                      HostileCase{"four_gibibyte_frame", true, conn_test::bytes_of("\xff\xff\xff\xff"),
                                  "read buffer is full. need_additional_bytes=4294967295"},
                      HostileCase{"not_bittorrent", false, Bytes(68, std::byte{'x'}),
                                  "error deserializing handshake: pstr should be 19 bytes long but got 120"}),
    [](const auto& p) { return std::string(p.param.name); });

// A transform that never finishes: the connect deadline covers it.
class StuckTransform final : public swarmkeep::StreamTransform {
public:
    std::string debug_text() const override { return "stuck"; }
    asio::awaitable<swarmkeep::base::Result<swarmkeep::StreamHalves>> transform(
        sds::SocketAddr, swarmkeep::InfoHash20, swarmkeep::StreamHalves) const override {
        // A timer set to the latest possible time never fires by itself, so the wait ends only
        // when it is cancelled. Cancellation surfaces as an exception from the co_await, and the
        // line after it is there to give the coroutine a return value.
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
        co_return swarmkeep::base::fail("unreachable");
    }
};

TEST_F(PeerConnectionTest, TheConnectDeadlineCoversTheTransform) {
    swarmkeep::stream_connect::StreamConnectorConfig config;
    config.outgoing_transform = std::make_shared<StuckTransform>();
    // Replaces the fixture's connector before run_outgoing hands it to the connection.
    connector = std::move(*swarmkeep::stream_connect::StreamConnector::create(std::move(config)));
    options.connect_timeout = 300ms;
    // The listener accepts, so the TCP connect succeeds and the transform is the only thing left
    // to use up the deadline.
    auto out = run_outgoing([&](tcp::socket&) -> asio::awaitable<void> { co_return; });
    expect_clean_end(out);
    EXPECT_EQ(out.result->error().message(), "timeout connecting");
    // Not even on_connected: the handler hears of a connection only once the transform is done as
    // well.
    EXPECT_TRUE(handler->calls_copy().empty());
}

// Does not use run_outgoing, because no fake peer ever accepts; the connection is raced directly
// against a deadline and abandoned while the connect is pending.
TEST_F(PeerConnectionTest, DroppingItWhileConnectingSendsNothingAndCallsNothing) {
    conn_test::FullBacklog hanging;
    pc::PeerConnection conn(sds::SocketAddr(sds::IpAddr::v4({127, 0, 0, 1}), hanging.port()), k_hash, k_ours, handler,
                            options, swarmkeep::spawn_utils::BlockingRunner(1, nullptr), connector);
    auto have_rx = have.subscribe(io.get_executor());
    auto r = conn_test::run_to_end(
        io, pc::race_deadline(300ms, conn.manage_peer_outgoing(std::move(writer_rx), std::move(have_rx))), 20s);
    EXPECT_TRUE(r.ended) << "the abandoned connect was left behind";
    ASSERT_TRUE(r.value);
    // An empty value means the deadline came first; a connect that succeeded or failed by itself
    // would have left a Result here.
    EXPECT_FALSE(*r.value);  // the deadline won
    EXPECT_TRUE(handler->calls_copy().empty());
    // Shows that the dial had really begun, so the empty call list is not just the effect of
    // nothing having been tried.
    EXPECT_EQ(connector->stats().tcp.v4.attempts.load(), 1u);
}

TEST_F(PeerConnectionTest, DroppingARunningConnectionClosesItsSocket) {
    bool closed = false;
    pc::PeerConnection conn(peer_addr(), k_hash, k_ours, handler, options,
                            swarmkeep::spawn_utils::BlockingRunner(1, nullptr), connector);
    auto have_rx = have.subscribe(io.get_executor());
    auto task = [&]() -> asio::awaitable<bool> {
        auto fake = [&]() -> asio::awaitable<void> {
            auto s = co_await listener.accept();
            (void)co_await answer(s, pp::reserved_bits::fast_extension);
            (void)co_await next_frame_text(s);
            // Reached after Unchoke has been read, so what is being dropped is a connection in its
            // message loop and not one still in its handshake.
            closed = co_await conn_test::wait_for_eof(s, k_limit);
        };
        auto dropped = [&]() -> asio::awaitable<bool> {
            // When the deadline wins, the connection's coroutine is cancelled and r stays empty.
            // The fake peer never closes its side first, so the end of stream it waits for can
            // only come from that cancellation.
            auto r =
                co_await pc::race_deadline(500ms, conn.manage_peer_outgoing(std::move(writer_rx), std::move(have_rx)));
            co_return !r.has_value();
        };
        co_return co_await (dropped() && fake());
    };
    auto r = conn_test::run_to_end(io, task(), 20s);
    EXPECT_TRUE(r.ended);
    // value_or(false) also covers a run that never finished, which would leave no value at all.
    EXPECT_TRUE(r.value.value_or(false)) << "the connection ended by itself";
    EXPECT_TRUE(closed);
}

TEST_F(PeerConnectionTest, BuffersFollowThePieceCount) {
    // 200000 pieces: a 25005-byte bitfield each way, beyond the smallest buffers.
    piece_count = 200000;
    // A bitfield in the handler makes the connection send it ahead of Unchoke, so the write buffer
    // has to hold the large message as well as the read buffer.
    handler->bitfield.assign(25000, std::byte{0xff});
    std::string ours;
    auto out = run_outgoing([&](tcp::socket& s) -> asio::awaitable<void> {
        (void)co_await answer(s, pp::reserved_bits::fast_extension);
        const Bytes theirs(25000, std::byte{0x0f});
        const Bytes bitfield = conn_test::message_bytes(pp::Message::Bitfield{theirs});
        co_await conn_test::send_all(s, bitfield);
        ours = co_await next_frame_text(s);
        (void)co_await next_frame_text(s);  // Unchoke
    });
    expect_clean_end(out);
    EXPECT_EQ(ours, "Bitfield { len: 25000 }");
    EXPECT_EQ(handler->received_copy(), std::vector<std::string>{"Bitfield { len: 25000 }"});
}

TEST_F(PeerConnectionTest, AnAcceptedPeerGetsOurHandshakeAfterItsOwn) {
    // We are the listener here: the fake peer dials us.
    std::optional<Bytes> ours;
    std::string after;
    auto task = [&]() -> asio::awaitable<swarmkeep::Result<void>> {
        auto dialer = [&]() -> asio::awaitable<void> {
            tcp::socket s(io);
            co_await s.async_connect(listener.acceptor().local_endpoint(), asio::use_awaitable);
            // The handshake and HaveAll go out together, so the read that takes the handshake on
            // our side may pick up HaveAll too.
            const Bytes opening = conn_test::concat({conn_test::handshake_bytes(k_ext, k_hash, k_theirs),
                                                     conn_test::message_bytes(pp::Message::HaveAll{})});
            co_await conn_test::send_all(s, opening);
            ours = co_await conn_test::read_exact(s, 68, k_limit);
            (void)co_await next_frame_text(s);  // extended handshake
            after = co_await next_frame_text(s);
            peer_saw_eof = co_await conn_test::wait_for_eof(s, 10ms) || true;
        };
        auto accepted = [&]() -> asio::awaitable<swarmkeep::Result<void>> {
            auto socket = co_await listener.accept();
            auto halves = swarmkeep::stream_connect::split_tcp(std::move(socket));
            // Plays the part of a listener: it reads the peer's handshake before a connection
            // object exists. The buffer may then hold bytes beyond the handshake, so it is moved
            // into manage_peer_incoming along with the reader and writer; starting with a fresh
            // one could lose HaveAll.
            swarmkeep::read_buf::ReadBuf buf;
            auto hs = co_await buf.read_handshake(*halves.reader);
            if (!hs) {
                co_return std::unexpected(hs.error());
            }
            // The connector is null because an accepted connection does not dial.
            pc::PeerConnection conn(peer_addr(), k_hash, k_ours, handler, options,
                                    swarmkeep::spawn_utils::BlockingRunner(1, nullptr), nullptr, 10);
            auto have_rx = have.subscribe(io.get_executor());
            // The kind is given as Utp although the socket is TCP, so the check on seen_kind shows
            // that the caller's value reaches the handler and is not worked out from the stream.
            co_return co_await conn.manage_peer_incoming(std::move(halves.reader), std::move(halves.writer),
                                                         std::move(buf), *hs, swarmkeep::ConnectionKind::Utp,
                                                         std::move(writer_rx), std::move(have_rx));
        };
        co_return co_await (accepted() && dialer());
    };
    auto r = conn_test::run_to_end(io, task(), 30s);
    EXPECT_TRUE(r.ended);
    ASSERT_TRUE(ours);
    EXPECT_EQ(Bytes(ours->begin() + 48, ours->end()), Bytes(k_ours.begin(), k_ours.end()));
    EXPECT_EQ(after, "Unchoke");
    EXPECT_EQ(handler->seen_kind, swarmkeep::ConnectionKind::Utp);
    // HaveAll got through, which shows that the bytes behind the peer's handshake were kept.
    EXPECT_EQ(handler->received_copy(), std::vector<std::string>{"HaveAll"});
    ASSERT_TRUE(r.value);
    // The dialer's socket is a local of its coroutine and closes when that ends, which the
    // connection reports as the peer leaving.
    EXPECT_EQ(r.value->error().message(), "peer disconnected");
}

}  // namespace
