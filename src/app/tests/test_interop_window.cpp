// The window run as a desktop meets it: the real ferrowisp-gui on a temporary
// profile and a virtual X server (Xvfb) maps its main window with the title,
// the size and the minimum size the window asks for; a log-out, a kill or a
// closed terminal ends the run as File > Exit does, with everything saved.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <thread>

#include "core/database.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/torrent_records.hpp"
#include "opentracker_process.hpp"
#include "program_runner.hpp"
#include "quiet_profile.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string path_of(const std::string& program) {
    return tracker_test::detail::find_program(program).value_or(std::string());
}

TEST(WindowRun, MapsTheMainWindowOnAnXServerAtItsSizes) {
    const std::string xvfb = path_of("Xvfb");
    const std::string xwininfo = path_of("xwininfo");
    const std::string xprop = path_of("xprop");
    if (xvfb.empty() || xwininfo.empty() || xprop.empty()) {
        GTEST_SKIP() << "Xvfb, xwininfo or xprop is not installed";
    }
    fw_test::TempDir root;
    // The server picks a free display and writes its number to standard output, on
    // a line of its own after any complaint about displays already taken.
    program_test::Background server({xvfb, "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {},
                                    root.path() / "xvfb.log");
    ASSERT_TRUE(server.started());
    std::string display;
    for (int i = 0; i < 100 && display.empty(); ++i) {
        std::smatch m;
        const std::string text = read_text(root.path() / "xvfb.log");
        if (std::regex_search(text, m, std::regex("(?:^|\n)([0-9]+)\n"))) {
            display = ":" + m[1].str();
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(display.empty()) << read_text(root.path() / "xvfb.log");

    // A portable copy: its instance port follows its folder, so another copy's run on this machine is no obstacle.
    const fs::path program = program_test::place_program(FW_GUI_BINARY, root.path() / "app");
    // Its own peer port, so that other program tests running beside it cannot take it.
    fs::create_directories(root.path() / "downloads");
    ASSERT_EQ(program_test::prepare_quiet_profile(root.path() / "app", root.path() / "downloads",
                                                  program_test::free_loopback_port()),
              "");
    std::vector<std::string> env{"HOME=" + (root.path() / "home").string(),
                                 "LOCALAPPDATA=" + (root.path() / "lad").string(),
                                 "FERROWISP_PORTABLE=", "DISPLAY=" + display};
    for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(kept)) {
            env.push_back(std::string(kept) + "=" + v);
        }
    }
    // The X keyboard library reads its keymap names with strndup over bounded,
    // unterminated buffers, which the sanitizer's strict string checks take for
    // overflows; the later option wins.
    for (auto& e : env) {
        if (e.starts_with("ASAN_OPTIONS=")) {
            e += ":strict_string_checks=0";
        }
    }
    program_test::Background window({program.string()}, env, root.path() / "window.log");
    ASSERT_TRUE(window.started());

    const std::map<std::string, std::string> x_env{{"DISPLAY", display}};
    std::string id;
    for (int i = 0; i < 300 && id.empty(); ++i) {
        const auto tree = program_test::run(xwininfo, {"-root", "-tree"}, x_env);
        std::smatch m;
        if (std::regex_search(tree.out, m, std::regex(R"re((0x[0-9a-f]+) "Ferrowisp [0-9.]+ \(build [^"]*\)")re"))) {
            id = m[1].str();
        } else {
            std::this_thread::sleep_for(200ms);
        }
    }
    ASSERT_FALSE(id.empty()) << read_text(root.path() / "window.log");
    const auto info = program_test::run(xwininfo, {"-id", id}, x_env);
    EXPECT_NE(info.out.find("Width: 1280\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Height: 800\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Map State: IsViewable"), std::string::npos) << info.out;
    const auto hints = program_test::run(xprop, {"-id", id, "WM_NORMAL_HINTS"}, x_env);
    EXPECT_NE(hints.out.find("program specified minimum size: 800 by 520"), std::string::npos) << hints.out;

    window.signal(SIGKILL);
    server.signal(SIGTERM);
    server.wait(10s);
}

struct StopCase {
    const char* name;
    int signal;
};

class WindowRunStop : public testing::TestWithParam<StopCase> {};

// Ended by a signal, the window run saves what File > Exit saves: the window's
// geometry, and through the service the running torrents and their upload
// totals; the program exits with 0 instead of dying of the signal.
TEST_P(WindowRunStop, EndsAsFileExitDoesAndSavesTheRun) {
    const std::string mktorrent = path_of("mktorrent");
    if (mktorrent.empty()) {
        GTEST_SKIP() << "mktorrent is not installed";
    }
    fw_test::TempDir root;
    const fs::path downloads = root.path() / "downloads";
    fs::create_directories(downloads);
    {
        std::mt19937_64 rng(5);
        std::string bytes(200'000, '\0');
        for (auto& c : bytes) {
            c = static_cast<char>(rng());
        }
        std::ofstream(downloads / "kept.bin", std::ios::binary) << bytes;
    }
    const fs::path torrent = root.path() / "kept.torrent";
    const auto made = program_test::run(
        mktorrent,
        {"-l", "15", "-a", "http://127.0.0.1:1/a", "-o", torrent.string(), (downloads / "kept.bin").string()},
        {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : ""}});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    const std::string meta_bytes = read_text(torrent);
    const auto meta = swarmkeep_bencode::parse_torrent(
        swarmkeep_bencode::ByteView(reinterpret_cast<const std::byte*>(meta_bytes.data()), meta_bytes.size()));
    ASSERT_TRUE(meta);
    const std::string hash = meta->info_hash.to_hex();

    const fs::path profile = root.path() / "app";
    const fs::path program = program_test::place_program(FW_GUI_BINARY, profile);
    ASSERT_EQ(program_test::prepare_quiet_profile(profile, downloads, program_test::free_loopback_port()), "");
    // The torrent of the command line is added at once, not shown in the Add torrent dialog.
    {
        auto opened = core::database::open(profile);
        ASSERT_TRUE(opened);
        const core::DatabaseHandle handle(std::move(*opened));
        core::settings::skip_add_torrent_dialog.set(core::Configuration(handle), true);
    }
    std::vector<std::string> env{"HOME=" + (root.path() / "home").string(),
                                 "LOCALAPPDATA=" + (root.path() / "lad").string(),
                                 "FERROWISP_PORTABLE=", "QT_QPA_PLATFORM=offscreen", "QT_QUICK_BACKEND=software"};
    for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(kept)) {
            env.push_back(std::string(kept) + "=" + v);
        }
    }
    const auto database = [&] {
        auto opened = core::database::open(profile);
        return opened ? std::optional<core::DatabaseHandle>(std::move(*opened)) : std::nullopt;
    };
    const auto persistent = [&](const char* key) -> std::optional<std::string> {
        const auto db = database();
        auto value = db ? core::database::get_persistent_object(*db, key) : std::nullopt;
        return value && *value ? std::optional<std::string>(**value) : std::nullopt;
    };
    ASSERT_FALSE(persistent("session.running"));

    const fs::path log = root.path() / "window.log";
    program_test::Background window({program.string(), torrent.string()}, env, log);
    ASSERT_TRUE(window.started());
    // Running: the torrent checked its data and is complete, and the window has
    // had a tick (once a second) to record where it is.
    const auto complete = [&] {
        const auto db = database();
        if (!db) {
            return false;
        }
        const auto rows = core::database::list_torrents(*db);
        return rows && rows->size() == 1 && rows->front().info_hash == hash && rows->front().completed_on.has_value();
    };
    bool running = false;
    for (int i = 0; i < 300 && !running; ++i) {
        running = complete();
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(running) << read_text(log);
    std::this_thread::sleep_for(1500ms);

    window.signal(GetParam().signal);
    EXPECT_EQ(window.wait(60s), 0) << read_text(log);
    EXPECT_EQ(persistent("session.running"), hash);
    const auto geometry = persistent("ui.window_geometry");
    ASSERT_TRUE(geometry);
    EXPECT_TRUE(std::regex_match(*geometry, std::regex("-?[0-9]+,-?[0-9]+,1280,800,false"))) << *geometry;
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowRunStop,
                         testing::Values(StopCase{"sigterm", SIGTERM}, StopCase{"sighup", SIGHUP},
                                         StopCase{"sigint", SIGINT}),
                         [](const testing::TestParamInfo<StopCase>& c) { return std::string(c.param.name); });

}  // namespace
