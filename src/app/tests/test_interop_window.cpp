// The window run as a desktop meets it: the real ferrowisp-gui on a temporary
// profile and a virtual X server (Xvfb) maps its main window with the title,
// the size and the minimum size the window asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "opentracker_process.hpp"
#include "program_runner.hpp"
#include "quiet_profile.hpp"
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

}  // namespace
