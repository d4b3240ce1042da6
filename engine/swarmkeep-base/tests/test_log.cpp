#include "swarmkeep/base/log.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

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

TEST(Logger, CaptureSeesRecordsWithoutAnInstalledLogger) {
    log::Capture capture;
    log::warn("ferrowisp_gui::core::configuration", "Failed to parse setting {}", "x");
    EXPECT_TRUE(capture.contains(Level::warn, "Failed to parse setting x"));
    EXPECT_FALSE(capture.contains(Level::error, "Failed"));
}
