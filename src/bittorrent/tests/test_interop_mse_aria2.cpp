// Message stream encryption against aria2c on loopback, with aria2c told to
// accept nothing but RC4: our initiator opens an encrypted stream to an aria2c
// seeder and exchanges BitTorrent handshakes inside it; an aria2c leecher, sent
// to us by a small tracker of the test's own, is answered by our responder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bittorrent/mse.hpp"
#include "support/loopback.hpp"
#include "support/programs.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"

namespace {

namespace asio = boost::asio;
namespace mse = bittorrent::mse;
namespace fs = std::filesystem;
namespace pp = swarmkeep_peer_protocol;
using asio::ip::tcp;
using bittorrent::testing::Child;
using bittorrent::testing::free_tcp_port;
using bittorrent::testing::have_program;
using bittorrent::testing::read_all;
using bittorrent::testing::read_file;
using bittorrent::testing::run_program;
using bittorrent::testing::socket_halves;
using bittorrent::testing::TempDir;
using bittorrent::testing::write_all;
using bittorrent::testing::write_random_file;
using namespace std::chrono_literals;

std::vector<std::string> aria2_common(std::uint16_t listen_port, const fs::path& dir) {
    return {"aria2c",
            "--no-conf",
            "--enable-dht=false",
            "--enable-dht6=false",
            "--bt-enable-lpd=false",
            "--enable-peer-exchange=false",
            "--bt-external-ip=127.0.0.1",
            "--listen-port=" + std::to_string(listen_port),
            "--bt-require-crypto=true",
            "--bt-min-crypto-level=arc4",
            "--summary-interval=0",
            "--console-log-level=notice",
            "--stop-with-process=" + std::to_string(getpid()),
            "-d",
            dir.string()};
}

std::array<std::byte, 68> our_handshake(const swarmkeep::InfoHash20& info_hash) {
    pp::Handshake h;
    h.reserved = pp::reserved_bits::extension_protocol;
    h.info_hash = info_hash;
    const std::string_view id = "-FW0048-testtesttest";
    std::memcpy(h.peer_id.data(), id.data(), 20);
    std::array<std::byte, 68> out{};
    h.serialize(out);
    return out;
}

class Aria2Mse : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"aria2c", "mktorrent"}) {
            if (!have_program(p)) {
                GTEST_SKIP() << p << " is not installed";
            }
        }
        write_random_file(dir.path() / "seed" / "data.bin", 1000000, 42);
    }

    // A mktorrent torrent of the data, announcing to `announce`.
    void make_torrent(const std::string& announce) {
        torrent = dir.path() / "data.torrent";
        const auto made = run_program({"mktorrent", "-l", "18", "-a", announce, "-o", torrent.string(),
                                       (dir.path() / "seed" / "data.bin").string()});
        ASSERT_EQ(made.exit_code, 0) << made.output;
        const auto bytes = read_file(torrent);
        const auto meta = swarmkeep_bencode::parse_torrent(bytes);
        ASSERT_TRUE(meta) << meta.error().chain();
        std::memcpy(info_hash.data(), meta->info_hash.bytes().data(), 20);
    }

    TempDir dir;
    fs::path torrent;
    swarmkeep::InfoHash20 info_hash{};
    Child aria2;
};

// Connects, retrying until aria2c listens (it checks its data first) or the bound passes.
asio::awaitable<std::optional<tcp::socket>> connect_with_retries(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    for (int attempt = 0; attempt < 200; ++attempt) {
        tcp::socket s(ex);
        auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                             asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            co_return std::move(s);
        }
        pause.expires_after(100ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return std::nullopt;
}

TEST_F(Aria2Mse, OurInitiatorTalksToAnEncryptionOnlySeeder) {
    make_torrent("http://127.0.0.1:9/announce");
    const std::uint16_t port = free_tcp_port();
    ASSERT_NE(port, 0);
    auto argv = aria2_common(port, dir.path() / "seed");
    for (const char* a : {"--seed-ratio=0", "--check-integrity=true"}) {
        argv.emplace_back(a);
    }
    argv.push_back(torrent.string());
    ASSERT_TRUE(aria2.start(argv, dir.path() / "aria2c-seed.log")) << "aria2c did not start";

    asio::io_context io;
    std::optional<pp::Handshake> theirs;
    std::string failure;
    std::vector<std::byte> first_message;
    auto session = [&]() -> asio::awaitable<void> {
        auto socket = co_await connect_with_retries(port);
        if (!socket) {
            failure = "could not connect to aria2c";
            co_return;
        }
        const mse::MseTransform transform;
        auto halves = co_await transform.transform(
            swarmkeep_dualstack_sockets::SocketAddr(*swarmkeep_dualstack_sockets::IpAddr::parse("127.0.0.1"), port),
            info_hash, socket_halves(std::move(*socket)));
        if (!halves) {
            failure = "MSE: " + halves.error().chain();
            co_return;
        }
        const auto ours = our_handshake(info_hash);
        if (!co_await write_all(*halves->writer, ours) || !co_await halves->writer->flush()) {
            failure = "writing our handshake failed";
            co_return;
        }
        std::array<std::byte, 68> reply{};
        if (!co_await read_all(*halves->reader, reply)) {
            failure = "aria2c sent no handshake";
            co_return;
        }
        auto decoded = pp::Handshake::deserialize(reply);
        if (!decoded) {
            failure = "handshake does not decode: " + decoded.error().to_string();
            co_return;
        }
        theirs = decoded->value;
        // The stream keeps decrypting after the handshake: the next length-prefixed
        // message is the seeder's first (its bitfield or extended handshake).
        std::array<std::byte, 4> length{};
        if (!co_await read_all(*halves->reader, length)) {
            failure = "no message after the handshake";
            co_return;
        }
        const std::uint32_t n =
            (std::to_integer<std::uint32_t>(length[0]) << 24) | (std::to_integer<std::uint32_t>(length[1]) << 16) |
            (std::to_integer<std::uint32_t>(length[2]) << 8) | std::to_integer<std::uint32_t>(length[3]);
        if (n == 0 || n > 100000) {
            failure = "implausible message length " + std::to_string(n);
            co_return;
        }
        first_message.resize(n);
        if (!co_await read_all(*halves->reader, first_message)) {
            failure = "message cut short";
        }
    };
    asio::co_spawn(io, session(), asio::detached);
    bittorrent::testing::run_bounded(io, 60s);
    aria2.stop();

    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->info_hash, info_hash);
    ASSERT_FALSE(first_message.empty());
    // Bitfield (5) or extended (20): both say the stream decrypts in step.
    const auto id = std::to_integer<int>(first_message[0]);
    EXPECT_TRUE(id == 5 || id == 20) << "message id " << id;
    if (id == 5) {
        // 4 pieces of 256 KiB: the top four bits set.
        ASSERT_EQ(first_message.size(), 2u);
        EXPECT_EQ(std::to_integer<int>(first_message[1]), 0xF0);
    }
}

// Answers every announce with one compact peer: 127.0.0.1:peer_port.
asio::awaitable<void> tracker_loop(tcp::acceptor& acceptor, std::uint16_t peer_port, int& announces) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return;
        }
        asio::streambuf request;
        auto [rec, n] =
            co_await asio::async_read_until(socket, request, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
        if (rec) {
            continue;
        }
        ++announces;
        std::string peers("\x7f\x00\x00\x01", 4);
        peers.push_back(static_cast<char>(peer_port >> 8));
        peers.push_back(static_cast<char>(peer_port & 0xFF));
        const std::string body = "d8:intervali1800e5:peers6:" + peers + "e";
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    }
}

TEST_F(Aria2Mse, OurResponderAnswersAnEncryptionOnlyLeecher) {
    asio::io_context io;
    tcp::acceptor tracker(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor peers(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t peer_port = peers.local_endpoint().port();
    make_torrent("http://127.0.0.1:" + std::to_string(tracker.local_endpoint().port()) + "/announce");

    const std::uint16_t aria2_port = free_tcp_port();
    ASSERT_NE(aria2_port, 0);
    fs::create_directories(dir.path() / "leech");
    auto argv = aria2_common(aria2_port, dir.path() / "leech");
    argv.push_back(torrent.string());
    ASSERT_TRUE(aria2.start(argv, dir.path() / "aria2c-leech.log")) << "aria2c did not start";

    int announces = 0;
    std::optional<pp::Handshake> theirs;
    std::string failure;
    bool got_message = false;
    asio::co_spawn(io, tracker_loop(tracker, peer_port, announces), asio::detached);
    // Made outside the coroutine: g++ 12 mishandles initializer lists in coroutine bodies.
    const std::vector<swarmkeep::InfoHash20> known{info_hash};
    auto serve = [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await peers.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            failure = "aria2c never connected";
            co_return;
        }
        const mse::IncomingMseTransform transform(true);
        const auto remote = socket.remote_endpoint();
        auto halves = co_await transform.transform(
            swarmkeep_dualstack_sockets::SocketAddr(
                *swarmkeep_dualstack_sockets::IpAddr::parse(remote.address().to_string()), remote.port()),
            known, socket_halves(std::move(socket)));
        if (!halves) {
            failure = "MSE: " + halves.error().chain();
            co_return;
        }
        std::array<std::byte, 68> hello{};
        if (!co_await read_all(*halves->reader, hello)) {
            failure = "aria2c sent no handshake";
            co_return;
        }
        auto decoded = pp::Handshake::deserialize(hello);
        if (!decoded) {
            failure = "handshake does not decode: " + decoded.error().to_string();
            co_return;
        }
        theirs = decoded->value;
        const auto ours = our_handshake(info_hash);
        if (!co_await write_all(*halves->writer, ours) || !co_await halves->writer->flush()) {
            failure = "writing our handshake failed";
            co_return;
        }
        // Whatever aria2c sends next arrives decrypted: a sane length prefix.
        std::array<std::byte, 5> next{};
        if (co_await read_all(*halves->reader, next)) {
            const auto id = std::to_integer<int>(next[4]);
            got_message = next[0] == std::byte{0} && next[1] == std::byte{0} &&
                          (id <= 9 || id == 13 || id == 14 || id == 15 || id == 20);
        }
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await serve();
            tracker.close();
            peers.close();
        },
        asio::detached);
    bittorrent::testing::run_bounded(io, 60s);
    aria2.stop();

    ASSERT_GT(announces, 0) << "aria2c never announced";
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->info_hash, info_hash);
    EXPECT_TRUE(got_message);
}

}  // namespace
