// Streaming a file: the range rule, byte ranges delivered while the torrent
// downloads, and a stream whose reader went away released on a paused torrent.
#include "bittorrent/file_stream.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"
#include "swarmkeep/file_read_stream.hpp"

namespace {

namespace bs = bittorrent::session;
using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

struct RangeCase {
    std::string name;
    Range asked;
    Range given;
};
class StreamRange : public ::testing::TestWithParam<RangeCase> {};
TEST_P(StreamRange, Clamps) { EXPECT_EQ(bs::stream_range(1000, GetParam().asked), GetParam().given); }
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRange,
    ::testing::Values(RangeCase{"whole", std::nullopt, std::pair<std::uint64_t, std::uint64_t>{0, 999}},
                      RangeCase{"one_byte", std::pair<std::uint64_t, std::uint64_t>{0, 0},
                                std::pair<std::uint64_t, std::uint64_t>{0, 0}},
                      RangeCase{"reversed", std::pair<std::uint64_t, std::uint64_t>{10, 5}, std::nullopt},
                      RangeCase{"past_the_end", std::pair<std::uint64_t, std::uint64_t>{1005, 1010},
                                std::pair<std::uint64_t, std::uint64_t>{999, 999}},
                      RangeCase{"end_cut", std::pair<std::uint64_t, std::uint64_t>{500, 5000},
                                std::pair<std::uint64_t, std::uint64_t>{500, 999}}),
    [](const auto& case_info) { return case_info.param.name; });

// Reads the stream to its end: the bytes, or the first error text.
boost::asio::awaitable<std::pair<std::vector<std::byte>, std::string>> drain(bs::StreamedFile file) {
    std::vector<std::byte> out;
    while (auto chunk = co_await file.chunks.next()) {
        if (chunk->error) {
            co_return std::pair{out, *chunk->error};
        }
        EXPECT_LE(chunk->bytes.size(), bs::k_stream_buffer_bytes);
        out.insert(out.end(), chunk->bytes.begin(), chunk->bytes.end());
    }
    co_return std::pair{out, std::string()};
}

std::vector<std::byte> slice(const std::vector<std::byte>& bytes, std::uint64_t first, std::uint64_t last) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.begin() + static_cast<std::ptrdiff_t>(last + 1)};
}

class Streaming : public ::testing::Test {
protected:
    void SetUp() override {
        torrent.write_data(engines.dir() / "seed");
        seeder = engines.start("seed");
        engines.add(*seeder, torrent, engines.dir() / "seed");
        ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*seeder, torrent));
        hash = fw_test::hash_text(torrent);
    }

    fw_test::EngineFixture engines;
    live_test::GeneratedTorrent torrent =
        live_test::generate_torrent("set", {{"a.bin", 40000}, {"movie.mkv", 300000}, {"empty.txt", 0}}, 16384, 6);
    std::shared_ptr<swarmkeep::session::Session> seeder;
    std::string hash;
};

TEST_F(Streaming, RefusesWhatCannotBeStreamed) {
    EXPECT_FALSE(bs::open_file_stream(*seeder, hash, 9, std::nullopt));
    EXPECT_FALSE(bs::open_file_stream(*seeder, hash, 2, std::nullopt));  // empty file
    EXPECT_FALSE(bs::open_file_stream(*seeder, std::string(40, 'f'), 0, std::nullopt));
    EXPECT_FALSE(bs::open_file_stream(*seeder, hash, 1, std::pair<std::uint64_t, std::uint64_t>{10, 5}));
}

TEST_F(Streaming, RangesOfACompleteFile) {
    const auto& movie = torrent.files[1].second;
    auto last = bs::open_file_stream(*seeder, hash, 1, std::pair<std::uint64_t, std::uint64_t>{400000, 400010});
    ASSERT_TRUE(last);
    EXPECT_EQ(last->name, "movie.mkv");
    EXPECT_EQ(last->start, movie.size() - 1);
    EXPECT_EQ(last->end, movie.size() - 1);
    auto [bytes, error] = swarmkeep::runtime::block_on(engines.rt(), drain(std::move(*last)));
    EXPECT_EQ(error, "");
    EXPECT_EQ(bytes, slice(movie, movie.size() - 1, movie.size() - 1));
    auto whole = bs::open_file_stream(*seeder, hash, 1, std::nullopt);
    ASSERT_TRUE(whole);
    auto [all, error2] = swarmkeep::runtime::block_on(engines.rt(), drain(std::move(*whole)));
    EXPECT_EQ(error2, "");
    EXPECT_EQ(all, movie);
}

TEST_F(Streaming, ARangeArrivesWhileTheTorrentDownloads) {
    auto leecher = engines.start("leech");
    auto handle = engines.add(*leecher, torrent, engines.dir() / "leech");
    ASSERT_TRUE(fw_test::wait_until([&] { return handle.live().has_value(); }));
    auto file = bs::open_file_stream(*leecher, hash, 1, std::pair<std::uint64_t, std::uint64_t>{20000, 250000});
    ASSERT_TRUE(file);
    auto reading = boost::asio::co_spawn(engines.rt().executor(), drain(std::move(*file)), boost::asio::use_future);
    ASSERT_TRUE(handle.add_peer(*seeder->listen_addr(), swarmkeep::PeerSource::Initial).value());
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto [bytes, error] = reading.get();
    EXPECT_EQ(error, "");
    EXPECT_EQ(bytes, slice(torrent.files[1].second, 20000, 250000));
}

TEST_F(Streaming, AStreamWhoseReaderWentAwayIsReleasedOnAPausedTorrent) {
    auto leecher = engines.start("leech");
    swarmkeep::session::AddParams params;
    params.paused = true;
    auto handle = engines.add(*leecher, torrent, engines.dir() / "leech", params);

    auto file = bs::open_file_stream(*leecher, hash, 1, std::nullopt);
    ASSERT_TRUE(file);

    // The reader waits for a piece that never comes, until it gives up.
    using namespace boost::asio::experimental::awaitable_operators;
    swarmkeep::runtime::CancellationToken gone;
    auto strand = boost::asio::make_strand(engines.rt().executor());
    auto reader = [](bs::StreamedFile f, swarmkeep::runtime::CancellationToken stop) -> boost::asio::awaitable<bool> {
        auto got = co_await (f.chunks.next() || stop.cancelled());
        co_return got.index() == 0;
    };
    auto done = boost::asio::co_spawn(strand, reader(std::move(*file), gone), boost::asio::use_future);
    ASSERT_TRUE(fw_test::wait_until([&] { return handle.open_stream_count() == 1; }));
    gone.cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(fw_test::wait_until([&] { return handle.open_stream_count() == 0; }));
}

}  // namespace
