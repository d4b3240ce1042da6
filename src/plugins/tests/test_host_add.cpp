// What a plugin granted only "add" can add, through the real host: torrents
// whose data a web seed of the plugin's author serves are saved inside the
// download folders only, never among the client's own files, and never over a
// file that lies there already and is not the torrent's data; and one plugin
// adds no more than its share of torrents in a run.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>

#include "bittorrent/detail/service.hpp"
#include "core/configuration.hpp"
#include "loopback_servers.hpp"
#include "one_peer_tracker.hpp"
#include "plugins/api.hpp"
#include "plugins/host.hpp"
#include "plugins/plugin_files.hpp"
#include "support/engine_peers.hpp"
#include "support/host_fixture.hpp"
#include "support/made_torrents.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_handle.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using swarmkeep::log::Level;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using swarmkeep_http::testing::LoopbackHttpServer;
using swarmkeep_http::testing::LoopbackSocksServer;
using namespace std::chrono_literals;
using plugins_test::HostTest;

// What the author's web seed serves in place of the victim's data.
const std::string k_zeros(20000, '\0');
const std::string k_original = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) {
        s += static_cast<char>('a' + i % 26);
    }
    return s;
}();

const std::string k_short = "a file of its own";

enum class Where : unsigned char {
    default_folder,  // no save path: the default save folder
    profile,         // the profile folder itself
    elsewhere,       // a folder outside the download folders
};

struct AddCase {
    const char* name;
    Where save_path;
    // The default save folder is the folder above the profile.
    bool downloads_above_profile = false;
    // The torrent's folder is named like the profile, holding its database.
    bool into_profile_by_name = false;
    // What the file the torrent names holds beforehand (outside the profile).
    const std::string* existing = &k_original;
    // What becomes of the add: a script's false, the service's refusal (a text
    // of its error event), or a torrent that is kept.
    const char* refusal = nullptr;
    bool kept = false;
};

std::ostream& operator<<(std::ostream& os, const AddCase& c) { return os << c.name; }

// A plugin host whose web seed of the author serves k_zeros under /w/ and a
// torrent file under /t.torrent.
class HostAddBase : public plugins_test::HostTest {
protected:
    void before_start() override {
        // The service's web seeds go through its proxy: this one is the test's.
        core::configuration::set_i64(config(), "libtorrent.proxy_port", socks.port());
    }

    HttpReply serve(const HttpRequestRecord& r) const {
        if (r.target == "/t.torrent") {
            const std::lock_guard lock(served_lock);
            return HttpReply::with(200, std::string(reinterpret_cast<const char*>(served.data()), served.size()));
        }
        const auto range = r.header("Range");
        if (!r.target.starts_with("/w/") || !range || !range->starts_with("bytes=")) {
            return HttpReply::with(404, "");
        }
        const auto dash = range->find('-');
        const std::size_t first = std::stoul(range->substr(6, dash - 6));
        const std::size_t last = std::stoul(range->substr(dash + 1));
        if (last < first || last >= k_zeros.size()) {
            return HttpReply::with(416, "");
        }
        return HttpReply::with(206, k_zeros.substr(first, last - first + 1));
    }

    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    [[nodiscard]] bool line_starting(const std::string& prefix) const {
        for (const auto& l : lines()) {
            if (l.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    }

    // Whether the folder holds anything at all.
    static bool holds_anything(const fs::path& folder) {
        return fs::exists(folder) && fs::directory_iterator(folder) != fs::directory_iterator();
    }

    fw_test::TempDir elsewhere;
    LoopbackSocksServer socks;
    mutable std::mutex served_lock;
    std::vector<std::byte> served;
    LoopbackHttpServer web_seed{[this](const HttpRequestRecord& r) { return serve(r); }};
};

class HostAdd : public HostAddBase, public testing::WithParamInterface<AddCase> {
protected:
    void before_start() override {
        HostAddBase::before_start();
        if (GetParam().downloads_above_profile) {
            core::configuration::set_string(config(), "default_save_path",
                                            fixture.store.folder().parent_path().string());
        }
    }
};

TEST_P(HostAdd, APluginsAddStaysInTheDownloadFoldersAndWritesOverNothing) {
    const AddCase& c = GetParam();
    const fs::path home = fixture.store.folder();
    const std::string url = web_seed.url("/w/");
    fs::path victim;
    std::vector<std::byte> torrent;
    if (c.into_profile_by_name) {
        victim = home / "Ferrowisp.sqlite";
        torrent = fw_test::folder_torrent(home.filename().string(), {{"Ferrowisp.sqlite", k_zeros}}, url);
    } else {
        const fs::path folder = c.save_path == Where::profile     ? home
                                : c.save_path == Where::elsewhere ? elsewhere.path()
                                                                  : fixture.downloads();
        victim = folder / (c.save_path == Where::profile ? "Ferrowisp.sqlite" : "victim.bin");
        torrent = fw_test::single_file_torrent(victim.filename().string(), k_zeros, url);
        if (c.save_path != Where::profile) {
            std::ofstream(victim, std::ios::binary) << *c.existing;
        }
    }
    // The database changes as the test goes; what must stay is that it is one.
    const bool database = victim.filename() == "Ferrowisp.sqlite";
    const auto intact = [database](const std::string& text) {
        return database ? text.starts_with(std::string("SQLite format 3\0", 16)) : !text.empty();
    };
    const std::string before = read(victim);
    ASSERT_TRUE(intact(before));
    const std::string where = c.save_path == Where::profile     ? home.string()
                              : c.save_path == Where::elsewhere ? elsewhere.path().string()
                                                                : std::string();
    const std::string call = "add_torrent_file(\"" + plugins_test::base64(torrent) + "\"" +
                             (where.empty() ? std::string() : ", \"" + where + "\"") + ")";
    write("adds", "//! permissions: add\nfn on_session_start() { log(`added ${" + call +
                      "}`); }\nfn on_error(message) { log(`error ${message}`); }\n");
    plugins::set_grant(config(), "adds", plugins::PermissionSet{plugins::Permission::add});
    switch_plugins(true);
    const std::string hash = plugins_test::info_hash_of(torrent);
    if (c.kept) {
        ASSERT_TRUE(wait_line("added true"));
        EXPECT_TRUE(plugins_test::eventually(
            [&] {
                const auto row = service->torrent(hash);
                return row && row->state == bittorrent::session::TorrentStatus::Uploading;
            },
            60s));
    } else if (c.refusal == nullptr) {
        ASSERT_TRUE(wait_line("added false")) << testing::PrintToString(lines());
        EXPECT_TRUE(capture.contains(Level::warn, "is not inside a download folder"));
    } else {
        ASSERT_TRUE(wait_line("added true")) << testing::PrintToString(lines());
        EXPECT_TRUE(plugins_test::eventually([&] { return line_starting("error "); }, 60s));
        EXPECT_TRUE(line_starting("error ") && testing::PrintToString(lines()).find(c.refusal) != std::string::npos)
            << testing::PrintToString(lines());
    }
    if (!c.kept) {
        EXPECT_FALSE(service->contains(hash));
        EXPECT_EQ(web_seed.request_count(), 0u);
    }
    // Whatever the plugin's author serves, the file is as it was.
    switch_plugins(false);
    ASSERT_TRUE(wait_record(Level::info, "plugin host stopped"));
    const std::string after = read(victim);
    EXPECT_TRUE(intact(after)) << victim;
    EXPECT_TRUE(database || after == before) << victim;
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, HostAdd,
    testing::Values(
        AddCase{.name = "into_the_profile_folder", .save_path = Where::profile},
        AddCase{.name = "onto_a_file_outside_the_download_folders", .save_path = Where::elsewhere},
        AddCase{.name = "among_the_clients_own_files_from_the_folder_above",
                .save_path = Where::default_folder,
                .downloads_above_profile = true,
                .into_profile_by_name = true,
                .refusal = "would be saved among the client's own files"},
        AddCase{.name = "onto_another_file_in_a_download_folder",
                .save_path = Where::default_folder,
                .refusal = "is on disk already and is not this torrent's data"},
        AddCase{.name = "onto_a_shorter_file_in_a_download_folder",
                .save_path = Where::default_folder,
                .existing = &k_short,
                .refusal = "is on disk already and is not this torrent's data"},
        AddCase{.name = "onto_its_own_data", .save_path = Where::default_folder, .existing = &k_zeros, .kept = true}),
    [](const testing::TestParamInfo<AddCase>& p) { return std::string(p.param.name); });

// The plugin's torrent named after a folder that a link in the default save
// folder may come to lead out of the download folders.
class HostAddThroughALink : public HostAddBase {
protected:
    const std::vector<fw_test::MadeFile> k_files{{"new3.txt", k_zeros}, {"sub/z", k_zeros}};

    [[nodiscard]] std::vector<std::byte> lnk_out_torrent() const {
        return fw_test::folder_torrent("lnk_out", k_files, web_seed.url("/w/"));
    }
    [[nodiscard]] fs::path link() const { return fixture.downloads() / "lnk_out"; }

    // The plugin adds the torrent its author serves, paused, before any file is made.
    void add_paused(const std::vector<std::byte>& torrent) {
        {
            const std::lock_guard lock(served_lock);
            served = torrent;
        }
        write("adds", "//! permissions: add, network\nfn on_session_start() { log(`added ${add_torrent_url(\"" +
                          web_seed.url("/t.torrent") + "\", #{paused: \"true\"})}`); }\n");
        plugins::set_grant(config(), "adds",
                           plugins::PermissionSet{plugins::Permission::add, plugins::Permission::network});
        switch_plugins(true);
        ASSERT_TRUE(wait_line("added true")) << testing::PrintToString(lines());
        ASSERT_TRUE(paused_in_service(plugins_test::info_hash_of(torrent)));
    }

    [[nodiscard]] bool paused_in_service(const std::string& hash) const {
        return plugins_test::eventually(
            [&] {
                const auto row = service->torrent(hash);
                return row && row->state == bittorrent::session::TorrentStatus::DownloadingPaused;
            },
            60s);
    }

    // As a quit and a start of the program: the plugins stop, then the service.
    void stop_service() {
        switch_plugins(false);
        ASSERT_TRUE(plugins::wait_until_stopped(30s));
        service.reset();
        fixture.stop();
    }
    void start_service() {
        service = fixture.start();
        ASSERT_TRUE(service);
    }

    // The torrent, started, stops at its first file with the refusal, and
    // nothing is made where the link leads.
    void expect_refused_at_its_first_file(const std::string& hash) {
        service->resume(hash);
        EXPECT_TRUE(refused(hash)) << (service->torrent(hash) ? service->torrent(hash)->error : std::string("gone"))
                                   << " requests " << web_seed.request_count() << " "
                                   << testing::PrintToString(lines());
        EXPECT_FALSE(holds_anything(elsewhere.path()));
    }

    [[nodiscard]] bool refused(const std::string& hash) const {
        return plugins_test::eventually(
            [&] {
                const auto row = service->torrent(hash);
                return row && row->error.find("would be saved outside the download folders") != std::string::npos;
            },
            60s);
    }
};

// A link in a download folder leads out of them (as users make for a second
// disk): a plugin's torrent named after it would put its files in the folder the
// link leads to. Refused at the add, with nothing made there and nothing fetched.
TEST_F(HostAddThroughALink, IsRefusedWhenTheFilesAreKnown) {
    fs::create_directory_symlink(elsewhere.path(), fixture.downloads() / "lnk_out");
    const auto torrent =
        fw_test::folder_torrent("lnk_out", {{"new3.txt", k_zeros}, {"sub/z", k_zeros}}, web_seed.url("/w/"));
    write("adds", "//! permissions: add\nfn on_session_start() { log(`added ${add_torrent_file(\"" +
                      plugins_test::base64(torrent) + "\")}`); }\nfn on_error(message) { log(`error ${message}`); }\n");
    plugins::set_grant(config(), "adds", plugins::PermissionSet{plugins::Permission::add});
    switch_plugins(true);
    ASSERT_TRUE(wait_line("added true")) << testing::PrintToString(lines());
    ASSERT_TRUE(plugins_test::eventually([&] { return line_starting("error "); }, 60s));
    EXPECT_NE(testing::PrintToString(lines()).find("refusing torrent: "), std::string::npos)
        << testing::PrintToString(lines());
    EXPECT_NE(testing::PrintToString(lines()).find("would be saved outside the download folders"), std::string::npos)
        << testing::PrintToString(lines());
    EXPECT_FALSE(service->contains(plugins_test::info_hash_of(torrent)));
    EXPECT_EQ(web_seed.request_count(), 0u);
    EXPECT_FALSE(holds_anything(elsewhere.path()));
}

// The link may appear after the add, before a file is made: each file is
// checked again before it is first created, and none is created there.
TEST_F(HostAddThroughALink, MadeAfterTheAddIsRefusedBeforeAFileIsCreated) {
    const auto torrent =
        fw_test::folder_torrent("lnk_out", {{"new3.txt", k_zeros}, {"sub/z", k_zeros}}, web_seed.url("/w/"));
    add_paused(torrent);
    const std::string hash = plugins_test::info_hash_of(torrent);
    ASSERT_FALSE(fs::exists(fs::symlink_status(fixture.downloads() / "lnk_out")));
    fs::create_directory_symlink(elsewhere.path(), fixture.downloads() / "lnk_out");
    service->resume(hash);
    EXPECT_TRUE(plugins_test::eventually(
        [&] {
            const auto row = service->torrent(hash);
            return row && row->error.find("would be saved outside the download folders") != std::string::npos;
        },
        60s))
        << (service->torrent(hash) ? service->torrent(hash)->error : std::string("gone")) << " state "
        << (service->torrent(hash) ? static_cast<int>(service->torrent(hash)->state) : -1) << " requests "
        << web_seed.request_count() << " " << testing::PrintToString(lines());
    EXPECT_FALSE(holds_anything(elsewhere.path()));
}

// The check is the torrent's for as long as the service holds it: the torrent
// comes back from a restart still confined, its files not made yet.
TEST_F(HostAddThroughALink, MadeAfterARestartIsRefusedBeforeAFileIsCreated) {
    const auto torrent = lnk_out_torrent();
    add_paused(torrent);
    stop_service();
    start_service();
    const std::string hash = plugins_test::info_hash_of(torrent);
    ASSERT_TRUE(paused_in_service(hash));
    fs::create_directory_symlink(elsewhere.path(), link());
    expect_refused_at_its_first_file(hash);
}

// Nor does a re-add of the torrent in its folder drop it: a check of its files
// after the link was made finds the files to make, and makes none of them there.
TEST_F(HostAddThroughALink, MadeBeforeARecheckIsRefusedBeforeAFileIsCreated) {
    const auto torrent = lnk_out_torrent();
    add_paused(torrent);
    const std::string hash = plugins_test::info_hash_of(torrent);
    fs::create_directory_symlink(elsewhere.path(), link());
    const auto before = service->service()->find_torrent(hash).managed();
    service->recheck(hash);
    ASSERT_TRUE(plugins_test::eventually(
        [&] {
            const auto now = service->service()->find_torrent(hash).managed();
            return now && now != before;
        },
        60s));
    expect_refused_at_its_first_file(hash);
}

// A plugin's magnet link waits for its metadata across a restart, and a link
// made meanwhile is found once the files are known: refused, nothing fetched.
TEST_F(HostAddThroughALink, MadeBeforeAMagnetsMetadataArrivesAfterARestartIsRefused) {
    const auto torrent = lnk_out_torrent();
    const std::string hash = plugins_test::info_hash_of(torrent);
    // A seeder of the torrent that the tracker names only from the second run on.
    fw_test::TempDir seed_dir;
    bittorrent::testing::Engines engines(seed_dir.path());
    const auto seeder = engines.start(bittorrent::testing::loopback_session_options());
    ASSERT_TRUE(seeder);
    for (const auto& f : k_files) {
        fs::create_directories((seed_dir.path() / "lnk_out" / f.path).parent_path());
        std::ofstream(seed_dir.path() / "lnk_out" / f.path, std::ios::binary) << f.data;
    }
    auto bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent.begin(), torrent.end());
    ASSERT_TRUE(engines.add(*seeder, swarmkeep::session::AddTorrentFileBytes{bytes}, seed_dir.path(), true));
    tracker_test::OnePeerTracker tracker(0);
    write("adds", "//! permissions: add\nfn on_session_start() { log(`added ${add_magnet(\"magnet:?xt=urn:btih:" +
                      hash + "&tr=" + tracker.url() + "\")}`); }\n");
    plugins::set_grant(config(), "adds", plugins::PermissionSet{plugins::Permission::add});
    switch_plugins(true);
    ASSERT_TRUE(wait_line("added true")) << testing::PrintToString(lines());
    ASSERT_TRUE(plugins_test::eventually([&] { return tracker.announces() > 0; }, 60s));
    stop_service();
    fs::create_directory_symlink(elsewhere.path(), link());
    tracker.set_peer_port(seeder->listen_addr()->port());
    start_service();
    EXPECT_TRUE(refused(hash)) << (service->torrent(hash) ? service->torrent(hash)->error : std::string("gone"))
                               << " announces " << tracker.announces();
    EXPECT_FALSE(holds_anything(elsewhere.path()));
}

// One plugin hands at most its share of torrents to the service in a run; the
// first one past it is refused with a warning, the rest quietly. The adds are
// spread over ticks: each is a stored add, and one event call may take only a
// few seconds of a busy machine.
TEST_F(HostTest, APluginAddsNoMoreThanItsShareOfARun) {
    // Each call tries 25 links it has not tried before, named from the prefix.
    const auto floods = [](char prefix, std::string_view event) {
        return std::string("//! permissions: add\nlet next = 0;\nfn ") + std::string(event) +
               "() { let n = 0; for k in 0..25 { let h = `${next}`; next += 1; while h.len() < 40 { h = \"" + prefix +
               "\" + h; } if add_magnet(`magnet:?xt=urn:btih:${h}`) { n += 1; } }" +
               " log(`added ${n} of ${next}`); }\n";
    };
    write("floods", floods('c', "on_tick"));
    plugins::set_grant(config(), "floods", plugins::PermissionSet{plugins::Permission::add});
    switch_plugins(true);
    ASSERT_TRUE(wait_record(Level::info, "plugin host running with 1 plugin(s)"));
    const std::size_t share = plugins::api::max_adds_per_plugin_and_run;
    for (std::size_t tried = 25; tried <= share + 50; tried += 25) {
        clock->advance(60s);
        const std::size_t added = tried <= share ? 25 : 0;
        ASSERT_TRUE(wait_line("added " + std::to_string(added) + " of " + std::to_string(tried)))
            << testing::PrintToString(lines());
    }
    EXPECT_TRUE(capture.contains(Level::warn, "plugin floods has added 200 torrents in this run"));
    EXPECT_EQ(service->torrents(service->labels()).size(), share);
    // Nor does a reload give it a new share, for links it has not tried before.
    write("floods", floods('d', "on_session_start"));
    switch_plugins(true);
    ASSERT_TRUE(wait_line("added 0 of 25")) << testing::PrintToString(lines());
    EXPECT_EQ(service->torrents(service->labels()).size(), share);
}

}  // namespace
