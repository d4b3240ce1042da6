// A real transmission-daemon (libutp inside) accepts our uTP connection and
// exchanges the BitTorrent handshake with us over it. The full download and seed
// against it belongs to the engine's own interop tests.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "free_port.hpp"
#include "support/process.hpp"
#include "support/utp_fixture.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/utp/socket.hpp"

namespace swarmkeep_utp {
namespace {

namespace asio = boost::asio;
namespace pp = swarmkeep_peer_protocol;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using swarmkeep_dualstack_sockets::IpAddr;

std::array<std::byte, 20> parse_hash(const std::string& hex) {
    std::array<std::byte, 20> out{};
    for (std::size_t i = 0; i < 20; ++i) {
        out[i] = static_cast<std::byte>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

TEST(InteropTransmission, AcceptsOurUtpConnectionAndAnswersTheHandshake) {
    const std::string daemon = utp_test::find_program("transmission-daemon");
    const std::string remote = utp_test::find_program("transmission-remote");
    const std::string create = utp_test::find_program("transmission-create");
    const std::string show = utp_test::find_program("transmission-show");
    if (daemon.empty() || remote.empty() || create.empty() || show.empty()) {
        GTEST_SKIP() << "transmission-daemon and transmission-cli are not installed";
    }
    utp_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const auto downloads = dir.path() / "downloads";
    const auto config = dir.path() / "config";
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(config);
    {
        const auto data = utp_test::random_bytes(300'000, 77);
        std::ofstream(downloads / "payload.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const auto torrent = dir.path() / "payload.torrent";
    ASSERT_EQ(utp_test::run_program({create, "-o", torrent.string(), (downloads / "payload.bin").string()}).exit_code,
              0);
    const auto shown = utp_test::run_program({show, torrent.string()});
    const auto at = shown.output.find("Hash: ");
    ASSERT_NE(at, std::string::npos) << shown.output;
    const auto info_hash = parse_hash(shown.output.substr(at + 6, 40));

    const std::uint16_t peer_port = fw_test::free_port();
    const std::uint16_t rpc_port = fw_test::free_port();
    ASSERT_NE(peer_port, 0);
    ASSERT_NE(rpc_port, 0);
    std::ofstream(config / "settings.json") << "{\n"
                                            << "\"peer-port\": " << peer_port << ",\n"
                                            << "\"peer-port-random-on-start\": false,\n"
                                            << "\"rpc-port\": " << rpc_port << ",\n"
                                            << "\"rpc-bind-address\": \"127.0.0.1\",\n"
                                            << "\"rpc-authentication-required\": false,\n"
                                            << "\"rpc-whitelist\": \"127.0.0.1\",\n"
                                            << "\"bind-address-ipv4\": \"127.0.0.1\",\n"
                                            << "\"bind-address-ipv6\": \"::1\",\n"
                                            << "\"utp-enabled\": true,\n"
                                            << "\"dht-enabled\": false,\n"
                                            << "\"lpd-enabled\": false,\n"
                                            << "\"pex-enabled\": false,\n"
                                            << "\"port-forwarding-enabled\": false,\n"
                                            << "\"encryption\": 0,\n"
                                            << "\"download-dir\": \"" << downloads.string() << "\",\n"
                                            << "\"incomplete-dir-enabled\": false,\n"
                                            << "\"start-added-torrents\": true\n"
                                            << "}\n";
    utp_test::ChildProcess transmission({daemon, "-f", "-g", config.string(), "-et"}, dir.path() / "daemon.log");
    const std::string rpc = "127.0.0.1:" + std::to_string(rpc_port);

    // Add the torrent (once the RPC port answers) and wait until the data is verified.
    bool added = false;
    for (int i = 0; i < 100 && !added; ++i) {
        added = utp_test::run_program({remote, rpc, "-a", torrent.string(), "-w", downloads.string()}).exit_code == 0;
        if (!added) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(added) << "transmission-remote could not reach the daemon";
    bool seeding = false;
    std::string last_info;
    for (int i = 0; i < 100 && !seeding; ++i) {
        const auto info = utp_test::run_program({remote, rpc, "-t", "1", "-i"});
        last_info = info.output;
        // A seed without peers reports itself as "Idle".
        seeding = info.output.find("Percent Done: 100%") != std::string::npos &&
                  (info.output.find("State: Seeding") != std::string::npos ||
                   info.output.find("State: Idle") != std::string::npos);
        if (!seeding) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(seeding) << "the daemon did not verify the data:\n" << last_info;

    swarmkeep::runtime::Runtime rt(2);
    auto utp = utp_test::make_socket(rt, SocketAddr{IpAddr::v4({127, 0, 0, 1}), 0});
    ASSERT_TRUE(utp);
    const SocketAddr peer{IpAddr::v4({127, 0, 0, 1}), peer_port};

    pp::Handshake ours;
    ours.reserved = pp::reserved_bits::extension_protocol | pp::reserved_bits::fast_extension;
    ours.info_hash = info_hash;
    const std::string id = "-FW0048-utpinterop01";
    std::memcpy(ours.peer_id.data(), id.data(), 20);

    struct Outcome {
        std::string error;
        std::optional<pp::Handshake> theirs;
        std::size_t more = 0;
    };
    auto talk = [&]() -> asio::awaitable<Outcome> {
        Outcome out;
        auto stream = co_await utp->connect(peer);
        if (!stream) {
            out.error = "connect: " + stream.error().chain();
            co_return out;
        }
        std::array<std::byte, pp::handshake_len> mine{};
        ours.serialize(mine);
        co_await asio::async_write(*stream, asio::buffer(mine), asio::use_awaitable);
        std::array<std::byte, pp::handshake_len> reply{};
        co_await asio::async_read(*stream, asio::buffer(reply), asio::use_awaitable);
        auto decoded = pp::Handshake::deserialize(reply);
        if (!decoded) {
            out.error = "their handshake does not decode";
            co_return out;
        }
        out.theirs = decoded->value;
        // What follows the handshake (bitfield, have-all, extended handshake) shows
        // the stream carries on past it.
        std::array<std::byte, 4> length{};
        co_await asio::async_read(*stream, asio::buffer(length), asio::use_awaitable);
        out.more = length.size();
        co_return out;
    };
    auto bounded = [&]() -> asio::awaitable<Outcome> {
        asio::steady_timer limit(rt.executor(), 30s);
        auto r = co_await (talk() || limit.async_wait(asio::use_awaitable));
        if (r.index() == 1) {
            co_return Outcome{"no answer within 30 s", std::nullopt, 0};
        }
        co_return std::get<0>(std::move(r));
    };
    Outcome outcome;
    try {
        outcome = swarmkeep::runtime::block_on(rt, bounded());
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    ASSERT_TRUE(outcome.theirs.has_value());
    EXPECT_EQ(outcome.theirs->info_hash, info_hash);
    EXPECT_NE(outcome.theirs->peer_id, ours.peer_id);
    EXPECT_EQ(outcome.more, 4u);
    EXPECT_TRUE(transmission.running()) << "the daemon is still up";
}

}  // namespace
}  // namespace swarmkeep_utp
