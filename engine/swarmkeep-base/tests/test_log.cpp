#include "swarmkeep/base/log.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace log = swarmkeep::log;
using log::Level;

struct FilterCase {
    const char* name;
    const char* filter;
    const char* target;
    Level level;
    bool enabled;
};

class FilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, DecidesByLongestMatchingTarget) {
    const auto& c = GetParam();
    auto filter = log::Filter::parse(c.filter);
    ASSERT_TRUE(filter.has_value()) << filter.error();
    EXPECT_EQ(filter->enabled(c.target, c.level), c.enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    testing::Values(
        FilterCase{"default_info_passes", "info,ferrowisp=debug", "swarmkeep::session", Level::info, true},
        FilterCase{"default_debug_blocked", "info,ferrowisp=debug", "swarmkeep::session", Level::debug, false},
        FilterCase{"prefix_matches_gui", "info,ferrowisp=debug", "ferrowisp_gui::core::database", Level::debug, true},
        FilterCase{"prefix_trace_blocked", "info,ferrowisp=debug", "ferrowisp_gui::ipc", Level::trace, false},
        FilterCase{"warn_only", "warn", "ferrowisp_gui", Level::info, false},
        FilterCase{"warn_passes_error", "warn", "ferrowisp_gui", Level::error, true},
        FilterCase{"off", "off", "ferrowisp_gui", Level::error, false},
        FilterCase{"longer_wins", "ferrowisp=off,ferrowisp_gui::ipc=trace", "ferrowisp_gui::ipc", Level::trace, true},
        FilterCase{"longer_other_target", "ferrowisp=off,ferrowisp_gui::ipc=trace", "ferrowisp_gui::x", Level::error,
                   false},
        FilterCase{"bare_target_is_trace", "swarmkeep", "swarmkeep::dht", Level::trace, true},
        FilterCase{"no_default_means_error", "swarmkeep=info", "other", Level::warn, false},
        FilterCase{"level_case_insensitive", "INFO,swarmkeep=TRACE", "swarmkeep::x", Level::trace, true}),
    [](const testing::TestParamInfo<FilterCase>& p) { return p.param.name; });

TEST(Filter, RejectsBadLevelsWithTheParserMessage) {
    auto bad = log::Filter::parse("info,ferrowisp=loud");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("error parsing level filter"), std::string::npos);
    EXPECT_FALSE(log::Filter::parse("=debug").has_value());
}

TEST(Logger, WritesFilteredRecordsWithTargetToTheFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("fw-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "run.log";
    auto filter = log::Filter::parse("info,ferrowisp=debug");
    ASSERT_TRUE(filter.has_value());
    ASSERT_TRUE(log::install(*filter, log::Outputs{.file = file}));
    log::debug("ferrowisp_gui::core::database", "Found {} migrations", 52);
    log::debug("swarmkeep::session", "hidden");
    log::warn("swarmkeep::session", "shown {}", "too");
    log::shutdown();
    log::info("ferrowisp_gui", "after shutdown");

    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    EXPECT_NE(s.find("DEBUG ferrowisp_gui::core::database: Found 52 migrations"), std::string::npos) << s;
    EXPECT_NE(s.find(" WARN swarmkeep::session: shown too"), std::string::npos) << s;
    EXPECT_EQ(s.find("hidden"), std::string::npos);
    EXPECT_EQ(s.find("after shutdown"), std::string::npos);
    std::filesystem::remove_all(dir);
}

namespace {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A private folder for one test's log files.
struct LogFolder {
    LogFolder()
        : path(std::filesystem::temp_directory_path() /
               ("fw-log-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::create_directories(path);
    }
    ~LogFolder() {
        log::shutdown();
        std::filesystem::remove_all(path);
    }
    std::filesystem::path path;
};

}  // namespace

TEST(Logger, RepeatedWarningsOfOneSiteAreHeldBackAndCounted) {
    const LogFolder dir;
    const auto file = dir.path / "run.log";
    ASSERT_TRUE(log::install(*log::Filter::parse("info"), log::Outputs{.file = file}));
    log::Capture capture;
    for (int i = 0; i < 1000; ++i) {
        log::warn("ferrowisp_gui::ipc", "flood {}", i);
    }
    // Another site is not held back by the first one's flood.
    log::warn("ferrowisp_gui::ipc", "other site");
    std::this_thread::sleep_for(log::repeat_interval + std::chrono::milliseconds(200));
    log::warn("ferrowisp_gui::ipc", "flood {}", 1000);
    log::shutdown();
    const std::string text = read_all(file);
    // Every record of the flood is either in the file or counted on a later line.
    std::size_t lines = 0;
    std::size_t held = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find("flood ") == std::string::npos) {
            continue;
        }
        ++lines;
        if (const auto at = line.find(" ("); at != std::string::npos) {
            held += std::stoul(line.substr(at + 2));
            EXPECT_TRUE(line.ends_with(" more like this were not logged)")) << line;
        }
    }
    EXPECT_EQ(lines + held, 1001u) << text;
    EXPECT_LE(lines, log::repeat_burst + 3) << text;
    EXPECT_NE(text.find("flood 1000 ("), std::string::npos) << text;
    EXPECT_NE(text.find("other site"), std::string::npos);
    // Info records are never held back, and captures see everything.
    EXPECT_EQ(capture.records().size(), 1002u);
}

TEST(Logger, FileOverItsLimitKeepsOneOlderPart) {
    const LogFolder dir;
    const auto file = dir.path / "run.log";
    ASSERT_TRUE(log::install(*log::Filter::parse("info"), log::Outputs{.file = file, .file_limit = 8192}));
    const std::string filler(100, 'x');
    for (int i = 0; i < 1000; ++i) {
        log::info("swarmkeep::session", "record {} {}", i, filler);
    }
    log::shutdown();
    std::uintmax_t total = 0;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        total += entry.file_size();
        ++files;
        EXPECT_LE(entry.file_size(), 8192u) << entry.path();
    }
    EXPECT_EQ(files, 2u);
    EXPECT_LE(total, 2u * 8192u);
    EXPECT_NE(read_all(file).find("record 999 "), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "run.1.log"));
}

TEST(Logger, CaptureSeesRecordsWithoutAnInstalledLogger) {
    log::Capture capture;
    log::warn("ferrowisp_gui::core::configuration", "Failed to parse setting {}", "x");
    EXPECT_TRUE(capture.contains(Level::warn, "Failed to parse setting x"));
    EXPECT_FALSE(capture.contains(Level::error, "Failed"));
}
