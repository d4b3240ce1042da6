// The keystream of one direction of an encrypted stream, computed as it goes or
// ahead on a worker thread: whatever the pattern of calls, the bytes are RC4's
// (checked against the cipher itself, whose known answers test_mse holds), in
// place, as a copy and over scattered buffers alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bittorrent/detail/keystream.hpp"
#include "support/loopback.hpp"

namespace {

namespace asio = boost::asio;
using bittorrent::detail::Keystream;
using bittorrent::mse::Rc4;
using bittorrent::testing::run_bounded;

constexpr std::size_t fast = Keystream::fast_call_bytes;
constexpr std::size_t ring = Keystream::ring_bytes;

const std::vector<std::byte> key{std::byte{0x13}, std::byte{0x57}, std::byte{0x9B}, std::byte{0xDF}, std::byte{0x02}};

struct CallsCase {
    const char* name;
    std::vector<std::size_t> sizes;
    // Whether the stream counts as fast afterwards, when that is certain.
    std::optional<bool> ahead;
};

void PrintTo(const CallsCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::size_t> repeat(std::size_t size, std::size_t times, std::vector<std::size_t> before = {}) {
    before.insert(before.end(), times, size);
    return before;
}

std::vector<std::size_t> mixed() {
    std::mt19937 rng(5);
    std::vector<std::size_t> sizes;
    for (int k = 0; k < 100; ++k) {
        // Mostly short calls with fast ones among them, some longer than the ring.
        const auto pick = rng() % 10;
        sizes.push_back(pick < 6 ? 1 + rng() % 2000 : pick < 9 ? fast + rng() % (ring / 4) : ring + rng() % (ring / 4));
    }
    return sizes;
}

class KeystreamCalls : public ::testing::TestWithParam<CallsCase> {};

// Each call XORs zeros, so what comes out is the keystream; the calls take turns
// at the three forms. The Keystream goes while its worker may still be at work.
TEST_P(KeystreamCalls, GiveTheCiphersBytesInOrder) {
    const CallsCase& c = GetParam();
    std::size_t total = 0;
    for (const auto n : c.sizes) {
        total += n;
    }
    std::vector<std::byte> expected(total);
    Rc4(key).keystream(expected);

    asio::io_context io;
    std::vector<std::byte> got(total);
    std::optional<bool> ahead;
    bool failed = false;
    auto run = [&]() -> asio::awaitable<void> {
        Keystream keys{Rc4(key)};
        const std::vector<std::byte> zeros(c.sizes.empty() ? 0 : *std::max_element(c.sizes.begin(), c.sizes.end()));
        std::size_t at = 0;
        for (std::size_t k = 0; k < c.sizes.size(); ++k) {
            const auto out = std::span(got).subspan(at, c.sizes[k]);
            std::expected<void, std::error_code> done;
            if (k % 3 == 0) {
                done = co_await keys.apply(out, out);
            } else if (k % 3 == 1) {
                done = co_await keys.apply(std::span(zeros).first(out.size()), out);
            } else {
                // An empty buffer and a split of odd sizes, as a scattered read gives them.
                const std::size_t first = out.size() / 3;
                const std::span<std::byte> parts[3] = {out.first(0), out.first(first), out.subspan(first)};
                done = co_await keys.apply_scattered(parts, out.size());
            }
            failed = failed || !done;
            at += c.sizes[k];
        }
        ahead = keys.ahead();
    };
    asio::co_spawn(io, run(), asio::detached);
    run_bounded(io, std::chrono::seconds(120));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(got == expected);
    if (c.ahead) {
        EXPECT_EQ(ahead, c.ahead);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, KeystreamCalls,
    ::testing::Values(CallsCase{"short_calls_stay_on_the_callers_thread", repeat(fast - 1, 40), false},
                      CallsCase{"a_fast_call_starts_the_worker", repeat(1000, 200, {fast}), true},
                      CallsCase{"fast_calls_back_to_back", repeat(ring / 2 + 4097, 16), true},
                      CallsCase{"calls_longer_than_the_ring", repeat(3 * ring + 5, 2), true},
                      CallsCase{"short_calls_after_fast_ones", repeat(fast / 2, 100, repeat(ring, 3)), std::nullopt},
                      CallsCase{"mixed", mixed(), std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
