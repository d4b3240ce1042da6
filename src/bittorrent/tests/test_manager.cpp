// The housekeeping thread: where completed downloads go, the watched folder's
// set-aside names and adds, and both chores end to end on a real engine.
#include "bittorrent/manager.hpp"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "bittorrent/engine_lookup.hpp"
#include "bittorrent/move_storage.hpp"
#include "support/engine_fixture.hpp"
#include "support/settings_store.hpp"

namespace {

namespace bm = bittorrent::manager;
namespace fs = std::filesystem;

void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

struct DestinationCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;  // key, JSON; "{dir}" is the test folder
    std::string save_path;                                      // below {dir}
    std::string torrent;
    std::optional<std::string> expected;  // below {dir}
};

class Destination : public ::testing::TestWithParam<DestinationCase> {};

std::string expand(std::string text, const fs::path& dir) {
    for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
        text.replace(at, 5, dir.string());
    }
    return text;
}

TEST_P(Destination, Decides) {
    fw_test::SettingsStore store(fw_test::SettingsStore::Start::migrated);
    const auto& c = GetParam();
    for (const auto& [key, json] : c.settings) {
        store.put(key, expand(json, store.folder()));
    }
    for (const char* d : {"dl", "incomplete", "done"}) {
        fs::create_directories(store.folder() / d);
    }
    const auto got = bm::completed_destination(store.config(), expand(c.save_path, store.folder()), c.torrent);
    if (c.expected) {
        ASSERT_TRUE(got);
        EXPECT_EQ(fs::path(*got), fs::path(expand(*c.expected, store.folder())));
    } else {
        EXPECT_FALSE(got) << *got;
    }
}

const std::vector<std::pair<std::string, std::string>> k_move_on = {
    {"move_completed_downloads", "true"}, {"move_completed_downloads_path", "\"{dir}/done\""}};
const std::vector<std::pair<std::string, std::string>> k_incomplete = {
    {"move_completed_downloads", "true"},
    {"move_completed_downloads_path", "\"\""},
    {"downloads.incomplete_enabled", "true"},
    {"downloads.incomplete_path", "\"{dir}/incomplete\""},
    {"default_save_path", "\"{dir}/dl\""}};

INSTANTIATE_TEST_SUITE_P(Cases, Destination,
                         ::testing::Values(DestinationCase{"own_folder_moves_with_its_name", k_move_on,
                                                           "{dir}/dl/Movie", "Movie", "{dir}/done/Movie"},
                                           DestinationCase{"single_file_moves_into_the_target", k_move_on, "{dir}/dl",
                                                           "movie.mkv", "{dir}/done"},
                                           DestinationCase{"already_there", k_move_on, "{dir}/dl/../done/Movie",
                                                           "Movie", std::nullopt},
                                           DestinationCase{"nothing_set", {}, "{dir}/dl/Movie", "Movie", std::nullopt},
                                           DestinationCase{"incomplete_rule_after_an_empty_move_path", k_incomplete,
                                                           "{dir}/incomplete/Movie", "Movie", "{dir}/dl/Movie"},
                                           DestinationCase{"incomplete_rule_only_for_the_incomplete_folder",
                                                           k_incomplete, "{dir}/done/Movie", "Movie", std::nullopt}),
                         [](const auto& case_info) { return case_info.param.name; });

TEST(SetAside, CountsUpWhenTheNameIsTaken) {
    fw_test::TempDir dir;
    EXPECT_EQ(bm::set_aside_name(dir.path() / "A.torrent"), dir.path() / "A.torrent.added");
    touch(dir.path() / "A.torrent.added");
    EXPECT_EQ(bm::set_aside_name(dir.path() / "A.torrent"), dir.path() / "A.torrent.added.2");
    touch(dir.path() / "A.torrent.added.2");
    EXPECT_EQ(bm::set_aside_name(dir.path() / "A.torrent"), dir.path() / "A.torrent.added.3");
}

TEST(SameFolder, CanonicalWhenBothExistElseTheTexts) {
    fw_test::TempDir dir;
    fs::create_directories(dir.path() / "a");
    EXPECT_TRUE(bm::same_folder((dir.path() / "a").string(), (dir.path() / "a" / ".." / "a").string()));
    EXPECT_FALSE(bm::same_folder((dir.path() / "missing").string(), (dir.path() / "." / "missing").string()));
    EXPECT_TRUE(bm::same_folder("/no/such", "/no/such"));
}

// The service as the thread sees it, over one real engine.
class EngineService final : public bm::HousekeepingService {
public:
    EngineService(fw_test::EngineFixture& engines, std::shared_ptr<swarmkeep::session::Session> engine,
                  fs::path downloads)
        : m_engines(engines), m_engine(std::move(engine)), m_downloads(std::move(downloads)) {}

    void complete(Completed c) {
        std::lock_guard lock(m_mutex);
        m_completed.push_back(std::move(c));
    }
    std::vector<Completed> take_completed() override {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_completed, {});
    }
    std::optional<Summary> summary(std::string_view info_hash) override {
        auto t = bittorrent::session::find_in_engine(*m_engine, info_hash);
        if (!t) {
            return std::nullopt;
        }
        return Summary{t.output_folder(), t.name().value_or("")};
    }
    void move_storage(std::string_view info_hash, const std::string& destination) override {
        swarmkeep::runtime::block_on(
            m_engines.rt(),
            bittorrent::session::move_storage_task(m_engines.rt(), m_engine, std::string(info_hash), destination, {}));
    }
    void add_torrent(WatchedAdd add) override {
        swarmkeep::session::AddParams params;
        params.paused = !add.start;
        params.output_folder = m_downloads.string();
        params.append_default_sub_folder = true;
        auto bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(add.torrent_bytes);
        auto added = swarmkeep::runtime::block_on(
            m_engines.rt(), m_engine->add_torrent(swarmkeep::session::AddTorrentFileBytes{bytes}, params));
        std::lock_guard lock(m_mutex);
        labels.push_back(add.label_id);
        starts.push_back(add.start);
        if (!added) {
            failures.push_back(added.error().chain());
        }
    }

    std::vector<std::optional<std::int32_t>> labels;
    std::vector<bool> starts;
    std::vector<std::string> failures;

private:
    fw_test::EngineFixture& m_engines;
    std::shared_ptr<swarmkeep::session::Session> m_engine;
    fs::path m_downloads;
    std::mutex m_mutex;
    std::vector<Completed> m_completed;
};

class Housekeeping : public ::testing::Test {
protected:
    void SetUp() override {
        engine = engines.start("house");
        service = std::make_shared<EngineService>(engines, engine, engines.dir() / "downloads");
    }
    fw_test::SettingsStore store{fw_test::SettingsStore::Start::migrated};
    fw_test::EngineFixture engines;
    std::shared_ptr<swarmkeep::session::Session> engine;
    std::shared_ptr<EngineService> service;
};

TEST_F(Housekeeping, TheWatchedFolderAddsEachTorrentOnceAndSetsItAside) {
    const fs::path watch = engines.dir() / "watch";
    const auto one = live_test::generate_torrent("one", {{"a.bin", 1000}, {"b.bin", 10}}, 16384, 1);
    const auto two = live_test::generate_torrent("two", {{"a.bin", 2000}, {"b.bin", 10}}, 16384, 2);
    fs::create_directories(watch / "E.torrent");
    one.write_torrent(watch / "A.torrent");
    two.write_torrent(watch / "B.TORRENT");
    touch(watch / "C.torrent.added");
    touch(watch / "D.torrentx");
    store.put("watch.enabled", "true");
    store.put("watch.path", "\"" + watch.string() + "\"");
    store.put("watch.start", "false");
    store.put("watch.label_id", "3");

    auto added = bm::scan_watched_folder(store.config(), *service);
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, (std::vector<fs::path>{watch / "A.torrent", watch / "B.TORRENT"}));
    EXPECT_TRUE(fs::exists(watch / "A.torrent.added"));
    EXPECT_TRUE(fs::exists(watch / "B.TORRENT.added"));
    EXPECT_TRUE(fs::exists(watch / "C.torrent.added"));
    EXPECT_TRUE(fs::exists(watch / "D.torrentx"));
    EXPECT_EQ(service->labels, (std::vector<std::optional<std::int32_t>>{3, 3}));
    EXPECT_EQ(engine->torrents().size(), 2u);
    for (const auto& [id, t] : engine->torrents()) {
        EXPECT_TRUE(t.is_paused());
    }
    EXPECT_TRUE(bm::scan_watched_folder(store.config(), *service).empty());

    // The same file dropped again is set aside under the next free name.
    one.write_torrent(watch / "A.torrent");
    store.put("watch.label_id", "-1");
    EXPECT_EQ(bm::scan_watched_folder(store.config(), *service), std::vector<fs::path>{watch / "A.torrent"});
    EXPECT_TRUE(fs::exists(watch / "A.torrent.added.2"));
    EXPECT_EQ(service->labels.back(), std::nullopt);
    EXPECT_TRUE(service->failures.empty()) << service->failures.front();
}

TEST_F(Housekeeping, TheThreadMovesACompletedDownloadAndItSeedsThere) {
    const auto torrent = live_test::generate_torrent("set", {{"a.bin", 30000}, {"b.bin", 100}}, 16384, 4);
    torrent.write_data(engines.dir() / "downloads");
    engines.add(*engine, torrent, engines.dir() / "downloads");
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
    store.put("move_completed_downloads", "true");
    store.put("move_completed_downloads_path", "\"" + (engines.dir() / "done").string() + "\"");

    ASSERT_TRUE(bm::start_housekeeping(service, store.config(), std::chrono::milliseconds(20)));
    service->complete({fw_test::hash_text(torrent), "set"});
    ASSERT_TRUE(fw_test::wait_until([&] {
        const auto t = fw_test::EngineFixture::current(*engine, torrent);
        return t && t.output_folder() == engines.dir() / "done" / "set";
    }));
    EXPECT_EQ(torrent.compare(engines.dir() / "done"), "");
    EXPECT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
    // The thread ends once the service is gone.
    std::weak_ptr<EngineService> weak = service;
    service.reset();
    EXPECT_TRUE(fw_test::wait_until([&] { return weak.expired(); }));
}

}  // namespace
