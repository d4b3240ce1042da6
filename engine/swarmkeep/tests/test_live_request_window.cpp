// How many requests we keep outstanding with one seeder: a seeder that answers in
// bursts, every 100 ms, sees at most the window at once. A fast one that names a
// large `reqq` gets more than the 128 it starts with, never more than its `reqq`;
// one that names none stays at 128, and a window the torrent sets stays as set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "support/raw_peer.hpp"
#include "swarmkeep/peer_protocol/extended.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "swarmkeep/peer_protocol/message.hpp"

namespace {

namespace pp = swarmkeep_peer_protocol;
using conn_test::Bytes;
using live_test::MiniSession;
using namespace std::chrono_literals;

struct WindowCase {
    const char* name;
    std::optional<std::uint32_t> reqq;  // none: no extended handshake at all
    std::optional<std::uint32_t> configured;
    // The most requests the seeder may see outstanding at once, and the least it
    // must have seen at some point.
    std::size_t at_most;
    std::size_t at_least;
};

class RequestWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(RequestWindow, FollowsTheSeedersRateUpToItsReqq) {
    const auto& c = GetParam();
    conn_test::TempDir dir;
    constexpr std::uint32_t piece_length = 256 * 1024;
    const auto torrent =
        live_test::generate_torrent("window", {{"a.bin", std::size_t{96} * piece_length}}, piece_length, 37);
    auto session = MiniSession::create();
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    swarmkeep::TorrentOptions options;
    options.request_window = c.configured;
    auto managed = session->add(torrent, dir.path(), options);
    ASSERT_TRUE(session->wait_live(*managed));

    conn_test::RawPeer peer(port, 10ms);
    ASSERT_TRUE(peer.connected());
    const std::uint64_t reserved =
        pp::reserved_bits::fast_extension | (c.reqq ? pp::reserved_bits::extension_protocol : 0);
    ASSERT_TRUE(
        peer.send(conn_test::handshake_bytes(reserved, torrent.info_hash, conn_test::id_from_text("burst seed"))));
    std::optional<Bytes> answer;
    const auto open_until = std::chrono::steady_clock::now() + 10s;
    while (!answer && !peer.closed() && std::chrono::steady_clock::now() < open_until) {
        answer = peer.read_exact(pp::handshake_len);
    }
    ASSERT_TRUE(answer);
    if (c.reqq) {
        pp::ExtendedHandshake ours;
        ours.m = pp::ExtendedMessageIds{1, 2};
        ours.reqq = *c.reqq;
        ASSERT_TRUE(peer.send(conn_test::message_bytes(pp::Message::Extended{pp::ExtendedMessage(ours)})));
    }
    const Bytes bits = conn_test::complete_bitfield(torrent.metadata->lengths().total_pieces());
    ASSERT_TRUE(peer.send(conn_test::message_bytes(pp::Message::Bitfield{pp::ByteView(bits)})));
    ASSERT_TRUE(peer.send(conn_test::message_bytes(pp::Message::Unchoke{})));

    // Every 100 ms the requests that came meanwhile are answered, 32 blocks at
    // most (5 MiB/s): more than 128 requests a round trip keep such a seeder busy.
    std::vector<pp::Request> asked;
    std::size_t most = 0;
    auto next_burst = std::chrono::steady_clock::now() + 100ms;
    const auto until = std::chrono::steady_clock::now() + 60s;
    const auto& data = torrent.files.front().second;
    while (!managed->progress().finished && !peer.closed() && std::chrono::steady_clock::now() < until) {
        if (std::chrono::steady_clock::now() >= next_burst) {
            next_burst += 100ms;
            Bytes burst;
            const std::size_t n = std::min<std::size_t>(asked.size(), 32);
            for (std::size_t i = 0; i < n; ++i) {
                const pp::Request& r = asked[i];
                const std::size_t at = std::size_t{r.index} * piece_length + r.begin;
                const Bytes block(data.begin() + static_cast<std::ptrdiff_t>(at),
                                  data.begin() + static_cast<std::ptrdiff_t>(at + r.length));
                const Bytes message =
                    conn_test::message_bytes(pp::Message::Piece{{r.index, r.begin, pp::SplitBytes(block)}});
                burst.insert(burst.end(), message.begin(), message.end());
            }
            asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(n));
            if (!burst.empty() && !peer.send(burst)) {
                break;
            }
        }
        const auto body = peer.read_frame();
        if (!body || body->size() != 13 || (*body)[0] != std::byte{6}) {
            continue;
        }
        const auto field = [&](std::size_t at) {
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < 4; ++i) {
                v = (v << 8) | std::to_integer<std::uint32_t>((*body)[at + i]);
            }
            return v;
        };
        asked.push_back({field(1), field(5), field(9)});
        most = std::max(most, asked.size());
        if (most >= c.at_least && most > c.at_most) {
            break;
        }
    }
    EXPECT_LE(most, c.at_most);
    EXPECT_GE(most, c.at_least);
}

INSTANTIATE_TEST_SUITE_P(Seeder, RequestWindow,
                         testing::Values(WindowCase{"NamingNoReqqStaysAtTheFloor", std::nullopt, std::nullopt, 128,
                                                    128},
                                         WindowCase{"FastWithALargeReqqGetsMore", 400, std::nullopt, 400, 129},
                                         WindowCase{"NamingASmallReqqKeepsToIt", 64, std::nullopt, 64, 64},
                                         WindowCase{"AConfiguredWindowStaysAsSet", 400, 32, 32, 32}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
