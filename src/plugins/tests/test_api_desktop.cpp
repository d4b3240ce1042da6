// Starting programs, opening targets and notifications for a plugin, with a
// recorder program standing in for the player and for xdg-open: arguments pass
// one by one without a shell, failures are logged, stream tokens stay out of
// the log, and started programs are reaped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "plugins/detail/api_families.hpp"
#include "plugins/loader.hpp"
#include "support/plugin_fixtures.hpp"
#include "swarmkeep/base/log.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using rhai::Value;
using swarmkeep::log::Level;
using namespace std::chrono_literals;

class Desktop : public testing::Test {
protected:
    void SetUp() override {
        engine.set_limits(plugins::plugin_limits());
        plugins::api::detail::install_execute(engine, "p");
        plugins::api::detail::install_notify(engine);
        setenv("FW_RECORD_TO", record().c_str(), 1);
        fs::create_directories(dir.path() / "bin");
        setenv("PATH", (dir.path() / "bin").c_str(), 1);
    }
    [[nodiscard]] fs::path record() const { return dir.path() / "args"; }
    void link_recorder(const std::string& name) { fs::create_symlink(FW_RECORDER, dir.path() / "bin" / name); }
    Value eval(const std::string& script) {
        auto r = engine.eval(script);
        EXPECT_TRUE(r) << script << ": " << r.error().to_string();
        return r ? *r : Value();
    }
    [[nodiscard]] std::vector<std::string> recorded() const {
        return plugins_test::recorded_arguments(record(), 20s).value_or(std::vector<std::string>{"<nothing recorded>"});
    }

    fw_test::TempDir dir;
    rhai::Engine engine;
};

const std::string k_recorder = FW_RECORDER;

TEST_F(Desktop, ArgumentsPassOneByOneAndOthersAsEmpty) {
    swarmkeep::log::Capture capture;
    EXPECT_EQ(eval("run(\"" + k_recorder + R"(", ["a b", 5, "it's \"quoted\""]))"), Value(true));
    EXPECT_EQ(recorded(), (std::vector<std::string>{"a b", "", "it's \"quoted\""}));
    EXPECT_TRUE(capture.contains(Level::info, "p runs " + k_recorder + R"( with ["a b", "", "it's \"quoted\""])"));
}

TEST_F(Desktop, WithoutArgumentsTheLineSaysNoMore) {
    swarmkeep::log::Capture capture;
    EXPECT_EQ(eval("run(\"" + k_recorder + "\")"), Value(true));
    EXPECT_EQ(recorded(), std::vector<std::string>{});
    fs::remove(record());
    EXPECT_EQ(eval("run(\"" + k_recorder + "\", [])"), Value(true));
    EXPECT_EQ(recorded(), std::vector<std::string>{});
    std::size_t lines = 0;
    for (const auto& r : capture.records()) {
        lines += r.message == "p runs " + k_recorder;
    }
    EXPECT_EQ(lines, 2u);
}

TEST_F(Desktop, ABareNameIsLookedUpInPath) {
    link_recorder("fakeplayer");
    EXPECT_EQ(eval(R"(run("fakeplayer", ["x"]))"), Value(true));
    EXPECT_EQ(recorded(), std::vector<std::string>{"x"});
}

TEST_F(Desktop, AMissingProgramIsFalseWithTheSystemsReason) {
    swarmkeep::log::Capture capture;
    EXPECT_EQ(eval(R"(run("/nonexistent/player", ["x"]))"), Value(false));
    EXPECT_EQ(eval(R"(run("no-such-player"))"), Value(false));
    EXPECT_TRUE(
        capture.contains(Level::warn, "p could not run /nonexistent/player: No such file or directory (os error 2)"));
    EXPECT_TRUE(
        capture.contains(Level::warn, "p could not run no-such-player: No such file or directory (os error 2)"));
}

TEST_F(Desktop, StreamTokensStayOutOfTheLog) {
    const std::string url =
        "http://127.0.0.1:8443/api/torrents/" + std::string(40, 'a') + "/files/0/stream?token=" + std::string(64, 'f');
    const std::string shown =
        "http://127.0.0.1:8443/api/torrents/" + std::string(40, 'a') + "/files/0/stream?token=***";
    link_recorder("xdg-open");
    swarmkeep::log::Capture capture;
    EXPECT_EQ(eval("run(\"" + k_recorder + "\", [\"" + url + "\"])"), Value(true));
    EXPECT_EQ(recorded(), std::vector<std::string>{url});
    fs::remove(record());
    EXPECT_EQ(eval("open(\"" + url + "\")"), Value(true));
    EXPECT_EQ(recorded(), std::vector<std::string>{url});
    EXPECT_TRUE(capture.contains(Level::info, "p runs " + k_recorder + " with [\"" + shown + "\"]"));
    EXPECT_TRUE(capture.contains(Level::info, "p opens " + shown));
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find(std::string(64, 'f')), std::string::npos) << r.message;
    }
}

TEST_F(Desktop, OpenHandsTheTargetToTheDefaultHandler) {
    swarmkeep::log::Capture capture;
    EXPECT_EQ(eval(R"(open("/some/folder"))"), Value(false));
    EXPECT_TRUE(capture.contains(Level::warn, "could not open /some/folder: xdg-open is not installed"));
    link_recorder("xdg-open");
    EXPECT_EQ(eval(R"(open("https://example.org/"))"), Value(true));
    EXPECT_EQ(recorded(), std::vector<std::string>{"https://example.org/"});
    EXPECT_TRUE(capture.contains(Level::info, "p opens https://example.org/"));
}

// Our children that have ended but were not waited for.
std::size_t zombie_children() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size()) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        n += state == 'Z' && ppid == ::getpid();
    }
    return n;
}

TEST_F(Desktop, EndedProgramsAreReaped) {
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(eval("run(\"" + k_recorder + "\")"), Value(true));
    }
    EXPECT_TRUE(plugins_test::eventually([] { return zombie_children() == 0; }, 10s));
}

TEST_F(Desktop, NotifyShowsTitleAndBody) {
    const auto notifier = plugins_test::RecordingNotifier::install();
    eval(R"(notify("Download complete", "Debian"); notify("", "no title"))");
    EXPECT_EQ(notifier->shown(),
              (std::vector<std::pair<std::string, std::string>>{{"Download complete", "Debian"}, {"", "no title"}}));
}

}  // namespace
