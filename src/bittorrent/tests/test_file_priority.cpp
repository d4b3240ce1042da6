// File priorities: clamping, the selection and order the engine gets, and a real
// download in which a skipped file stays absent.
#include "bittorrent/file_priority.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"
#include "support/settings_store.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;

TEST(FilePriority, ClampsToTheScale) {
    EXPECT_EQ(bs::clamp_priority(7), bs::FilePriority::Maximum);
    EXPECT_EQ(bs::clamp_priority(-1), bs::FilePriority::Skip);
    EXPECT_EQ(bs::clamp_priority(2), bs::FilePriority::High);
}

TEST(FilePriority, SelectionAndOrderFromTheStoredRows) {
    const std::map<std::int64_t, std::int64_t> rows{{0, 0}, {1, 2}, {7, 0}};
    EXPECT_EQ(bs::selected_files(3, rows), (std::set<std::size_t>{1, 2}));
    EXPECT_EQ(bs::file_order(3, rows), (std::vector<std::size_t>{1, 2, 0}));
    EXPECT_EQ(bs::file_order(4, {{3, 3}, {1, 3}}), (std::vector<std::size_t>{1, 3, 0, 2}));
}

// A selection the engine was given becomes Skip rows for the files it leaves out,
// except where a row is stored already; indices past the file count are ignored.
TEST(FilePriority, SkipRowsForASelection) {
    using Rows = std::vector<std::pair<std::int64_t, std::int64_t>>;
    EXPECT_EQ(bs::skip_rows_for(4, {0, 2}, {}), (Rows{{1, 0}, {3, 0}}));
    EXPECT_EQ(bs::skip_rows_for(4, {0, 2, 9}, {{1, 2}}), (Rows{{3, 0}}));
    EXPECT_EQ(bs::skip_rows_for(3, {}, {}), (Rows{{0, 0}, {1, 0}, {2, 0}}));
    EXPECT_EQ(bs::skip_rows_for(2, {1, 0}, {}), Rows{});
}

// The awaited change, waited for here as a front end's thread waits for it.
void set_priority(swarmkeep::runtime::Runtime& rt, const core::Configuration& config,
                  std::shared_ptr<swarmkeep::session::Session> engine, const std::string& hash, std::size_t index,
                  std::int64_t priority, const bs::ReportError& report) {
    swarmkeep::runtime::block_on(
        rt, bs::set_file_priority(rt.blocking_pool(), config, std::move(engine), hash, index, priority, report));
}

class PriorityStore : public ::testing::Test {
protected:
    PriorityStore() : store(fw_test::SettingsStore::Start::migrated) {
        (void)core::database::insert_torrent(store.config().database(), hash, std::nullopt,
                                             std::chrono::system_clock::now(), false);
    }
    std::map<std::int64_t, std::int64_t> rows() const {
        return core::database::torrent_file_priorities(store.config().database(), hash).value();
    }
    fw_test::SettingsStore store;
    std::string hash = std::string(40, 'b');
    swarmkeep::runtime::Runtime rt{1};
};

TEST_F(PriorityStore, WithoutAnEngineOnlyTheClampedValueIsStoredAndNormalDeletesIt) {
    set_priority(rt, store.config(), nullptr, hash, 2, 9, {});
    set_priority(rt, store.config(), nullptr, hash, 40, -3, {});
    EXPECT_EQ(rows(), (std::map<std::int64_t, std::int64_t>{{2, 3}, {40, 0}}));
    set_priority(rt, store.config(), nullptr, hash, 2, 1, {});
    EXPECT_EQ(rows(), (std::map<std::int64_t, std::int64_t>{{40, 0}}));
}

TEST(FilePriorityDownload, ASkippedFileGetsNoBytesAndTickingItAgainFetchesIt) {
    fw_test::EngineFixture engines;
    fw_test::SettingsStore store(fw_test::SettingsStore::Start::migrated);
    // Files on piece boundaries, so no piece of the skipped file is shared.
    const auto torrent =
        live_test::generate_torrent("set", {{"a.bin", 32768}, {"skip/b.bin", 32768}, {"c.bin", 16384}}, 16384, 9);
    torrent.write_data(engines.dir() / "seed");
    auto seeder = engines.start("seed");
    engines.add(*seeder, torrent, engines.dir() / "seed");
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*seeder, torrent));

    auto leecher = engines.start("leech");
    auto handle = engines.add(*leecher, torrent, engines.dir() / "leech");
    ASSERT_TRUE(fw_test::wait_until([&] { return handle.live().has_value(); }));
    const auto hash = fw_test::hash_text(torrent);
    (void)core::database::insert_torrent(store.config().database(), hash, std::nullopt,
                                         std::chrono::system_clock::now(), false);
    std::vector<std::string> reports;
    const bs::ReportError report = [&](std::string_view key, std::vector<std::string> args) {
        reports.push_back(std::string(key) + ": " + args.at(0));
    };
    set_priority(engines.rt(), store.config(), leecher, hash, 1, 0, report);
    set_priority(engines.rt(), store.config(), leecher, hash, 2, 3, report);
    EXPECT_EQ(handle.only_files(), (std::optional<std::vector<std::size_t>>{{0, 2}}));

    ASSERT_TRUE(handle.add_peer(*seeder->listen_addr(), swarmkeep::PeerSource::Initial).value());
    ASSERT_TRUE(
        fw_test::wait_until([&] { return fw_test::EngineFixture::finished(handle); }, std::chrono::seconds(60)));
    const fs::path out = engines.dir() / "leech" / "set";
    EXPECT_TRUE(fs::exists(out / "a.bin"));
    EXPECT_TRUE(fs::exists(out / "c.bin"));
    // The engine gives every file selected when the torrent starts its full length
    // (sparse), so the file skipped only afterwards may be there, but none of its
    // bytes was downloaded.
    const fs::path skipped = out / "skip" / "b.bin";
    std::ifstream in(skipped, std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(held.find_first_not_of('\0'), std::string::npos) << "the skipped file holds downloaded bytes";

    // Ticked again: the file is fetched and the data matches.
    set_priority(engines.rt(), store.config(), leecher, hash, 1, 1, report);
    EXPECT_FALSE(handle.only_files().has_value() && handle.only_files()->size() != 3);
    ASSERT_TRUE(
        fw_test::wait_until([&] { return torrent.compare(engines.dir() / "leech").empty(); }, std::chrono::seconds(60)))
        << torrent.compare(engines.dir() / "leech");
    EXPECT_TRUE(reports.empty()) << reports.front();
}

}  // namespace
