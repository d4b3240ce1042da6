#include "core/logging.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/profile.hpp"
#include "shell_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace fs = std::filesystem;
using shell_test::Env;
using shell_test::TempDir;

namespace {

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(LogFile, IsNamedByTheLocalStartTime) {
    const core::Profile profile("/profiles/p", local_time(2024, 3, 5, 7, 8, 9), false);
    EXPECT_EQ(core::logging::log_file_path(profile), fs::path("/profiles/p/logs/Ferrowisp.20240305070809.log"));
    EXPECT_EQ(core::logging::crash_report_path("/l", local_time(1999, 12, 31, 23, 59, 58)),
              fs::path("/l/Ferrowisp.crash.19991231235958.log"));
}

struct FilterCase {
    std::string name;
    std::optional<std::string> option;
    std::optional<std::string> environment;
    std::string expected;
};

class FilterChoice : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterChoice, OptionThenEnvironmentThenDefault) {
    const auto& c = GetParam();
    auto view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    EXPECT_EQ(core::logging::choose_filter(view(c.option), view(c.environment)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterChoice,
    ::testing::Values(FilterCase{"option_wins", "warn", "ferrowisp=debug", "warn"},
                      FilterCase{"environment", std::nullopt, "info,swarmkeep=trace", "info,swarmkeep=trace"},
                      FilterCase{"nothing", std::nullopt, std::nullopt, "info,ferrowisp=debug"},
                      FilterCase{"bad_environment", std::nullopt, "info,ferrowisp=loud", "info,ferrowisp=debug"}),
    [](const auto& tc) { return tc.param.name; });

class LoggingSetup : public ::testing::Test {
protected:
    void TearDown() override { swarmkeep::log::shutdown(); }
    TempDir dir;
    Env env;
};

TEST_F(LoggingSetup, OptionBeatsTheEnvironmentInTheFile) {
    env.set("SPDLOG_LEVEL", "trace");
    const core::Profile profile(dir.path() / "profile", std::chrono::system_clock::now(), false);
    const auto setup = core::logging::init(profile, "warn", false);
    ASSERT_TRUE(setup.file_open);
    EXPECT_EQ(setup.filter, "warn");
    swarmkeep::log::debug("ferrowisp_gui", "debug record");
    swarmkeep::log::info("ferrowisp_gui", "info record");
    swarmkeep::log::warn("ferrowisp_gui::ipc", "warn record");
    swarmkeep::log::error("swarmkeep::session", "error record");
    swarmkeep::log::shutdown();
    const std::string text = shell_test::read_file(core::logging::log_file_path(profile));
    EXPECT_EQ(text.find("debug record"), std::string::npos);
    EXPECT_EQ(text.find("info record"), std::string::npos);
    EXPECT_NE(text.find("ferrowisp_gui::ipc: warn record"), std::string::npos);
    EXPECT_NE(text.find("swarmkeep::session: error record"), std::string::npos);
}

TEST_F(LoggingSetup, DefaultLetsTheProgramDebugAndOthersInfo) {
    env.unset("SPDLOG_LEVEL");
    const core::Profile profile(dir.path(), std::chrono::system_clock::now(), true);
    const auto setup = core::logging::init(profile, std::nullopt, false);
    EXPECT_EQ(setup.filter, "info,ferrowisp=debug");
    swarmkeep::log::debug("ferrowisp_gui::core", "ours at debug");
    swarmkeep::log::debug("swarmkeep::peer", "engine at debug");
    swarmkeep::log::shutdown();
    const std::string text = shell_test::read_file(setup.file);
    EXPECT_NE(text.find("ours at debug"), std::string::npos);
    EXPECT_EQ(text.find("engine at debug"), std::string::npos);
}

TEST_F(LoggingSetup, EarlierFileOfTheSameNameIsEmptied) {
    const core::Profile profile(dir.path(), std::chrono::system_clock::now(), true);
    fs::create_directories(dir.path() / "logs");
    shell_test::write_file(core::logging::log_file_path(profile), "left over\n");
    const auto setup = core::logging::init(profile, "info", false);
    swarmkeep::log::shutdown();
    EXPECT_EQ(shell_test::read_file(setup.file).find("left over"), std::string::npos);
}

TEST_F(LoggingSetup, UnusableFolderOnlyRemovesTheFileOutput) {
    // A file where the profile folder should be: no logs folder can exist.
    shell_test::write_file(dir.path() / "profile", "");
    const core::Profile profile(dir.path() / "profile", std::chrono::system_clock::now(), false);
    const auto setup = core::logging::init(profile, std::nullopt, false);
    EXPECT_FALSE(setup.file_open);
    swarmkeep::log::info("ferrowisp_gui", "goes nowhere");
}

// The fatal-error hook, each in a child process that dies.
TEST_F(LoggingSetup, FolderAndFileAreTheOwnersAlone) {
    const core::Profile profile(dir.path() / "profile", std::chrono::system_clock::now(), false);
    const auto setup = core::logging::init(profile, "info", false);
    ASSERT_TRUE(setup.file_open);
    swarmkeep::log::info("ferrowisp_gui", "private");
    swarmkeep::log::shutdown();
    struct stat st {};
    ASSERT_EQ(::stat(setup.file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(setup.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct PruneCase {
    std::string name;
    std::vector<std::pair<std::string, std::size_t>> files;  // oldest first: name, size
    std::uint64_t keep;
    std::vector<std::string> left;
};

class PruneLogFolder : public ::testing::TestWithParam<PruneCase> {};

TEST_P(PruneLogFolder, RemovesTheOldestUntilTheRestFit) {
    const TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    int age = static_cast<int>(GetParam().files.size());
    for (const auto& [name, size] : GetParam().files) {
        shell_test::write_file(dir.path() / name, std::string(size, 'x'));
        fs::last_write_time(dir.path() / name, now - std::chrono::hours(age--));
    }
    const auto removed = core::logging::prune_log_folder(dir.path(), GetParam().keep);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, GetParam().left);
    EXPECT_EQ(removed, GetParam().files.size() - left.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PruneLogFolder,
    ::testing::Values(PruneCase{"within_the_limit",
                                {{"Ferrowisp.1.log", 10}, {"Ferrowisp.2.log", 10}},
                                20,
                                {"Ferrowisp.1.log", "Ferrowisp.2.log"}},
                      PruneCase{"oldest_go_first",
                                {{"Ferrowisp.1.log", 10}, {"Ferrowisp.crash.2.log", 10}, {"Ferrowisp.3.log", 10}},
                                15,
                                {"Ferrowisp.3.log"}},
                      PruneCase{"other_files_are_left_alone",
                                {{"notes.txt", 100}, {"Ferrowisp.1.log", 10}, {"Ferrowisp.2.1.log", 10}},
                                10,
                                {"Ferrowisp.2.1.log", "notes.txt"}},
                      PruneCase{"nothing_kept", {{"Ferrowisp.1.log", 1}}, 0, {}}),
    [](const auto& tc) { return tc.param.name; });

TEST_F(LoggingSetup, OlderLogsMakeRoomForThisRun) {
    const core::Profile profile(dir.path(), std::chrono::system_clock::now(), true);
    fs::create_directories(dir.path() / "logs");
    const std::size_t big = core::logging::run_file_limit;
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 3; ++i) {
        const auto file = dir.path() / "logs" / ("Ferrowisp.2020010100000" + std::to_string(i) + ".log");
        shell_test::write_file(file, std::string(big, 'x'));
        fs::last_write_time(file, now - std::chrono::hours(10 - i));
    }
    (void)core::logging::init(profile, "info", false);
    swarmkeep::log::shutdown();
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(dir.path() / "logs")) {
        total += e.file_size();
    }
    EXPECT_LE(total, core::logging::log_folder_limit - 2 * core::logging::run_file_limit + 4096);
    EXPECT_FALSE(fs::exists(dir.path() / "logs" / "Ferrowisp.20200101000000.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "logs" / "Ferrowisp.20200101000002.log"));
}

class CrashHook : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "fast");
        // A start time far back, so that the report's name shows the time of the crash.
        profile = std::make_shared<core::Profile>(dir.path(), local_time(2001, 2, 3, 4, 5, 6), false);
        before = core::logging::crash_report_path(logs(), std::chrono::system_clock::now()).filename().string();
    }
    fs::path logs() const { return dir.path() / "logs"; }
    void start_logging() const { (void)core::logging::init(*profile, "info", false); }

    // The one crash report, after checking its name and shape.
    std::string crash_report() const {
        const auto after =
            core::logging::crash_report_path(logs(), std::chrono::system_clock::now()).filename().string();
        std::vector<fs::path> reports;
        for (const auto& entry : fs::directory_iterator(logs())) {
            if (entry.path().filename().string().starts_with("Ferrowisp.crash.")) {
                reports.push_back(entry.path());
            }
        }
        EXPECT_EQ(reports.size(), 1u);
        if (reports.empty()) {
            return {};
        }
        const std::string name = reports.front().filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(Ferrowisp\.crash\.\d{14}\.log)"))) << name;
        EXPECT_GE(name, before);
        EXPECT_LE(name, after);
        const std::string text = shell_test::read_file(reports.front());
        EXPECT_NE(text.find("\n\nbacktrace:\n"), std::string::npos);
        EXPECT_TRUE(text.ends_with("\n"));
        return text;
    }
    std::string run_log() const { return shell_test::read_file(core::logging::log_file_path(*profile)); }

    TempDir dir;
    std::shared_ptr<core::Profile> profile;
    std::string before;
};

TEST_F(CrashHook, AbortWritesAReportAndLogsThePanic) {
    EXPECT_DEATH(
        {
            start_logging();
            std::abort();
        },
        "");
    const std::string report = crash_report();
    EXPECT_TRUE(report.starts_with("thread '")) << report;
    EXPECT_NE(report.find("received SIGABRT (aborted)\n\nbacktrace:\n"), std::string::npos) << report;
    EXPECT_NE(run_log().find("ferrowisp_gui: panic: thread '"), std::string::npos);
}

TEST_F(CrashHook, UncaughtExceptionOnAWorkerThread) {
    EXPECT_DEATH(
        {
            start_logging();
            std::thread worker([] {
                ::pthread_setname_np(::pthread_self(), "fw-worker");
                throw std::runtime_error("disk on fire");
            });
            worker.join();
        },
        "disk on fire");  // the standard report of the previous hook
    const std::string report = crash_report();
    EXPECT_TRUE(report.starts_with(
        "thread 'fw-worker' terminated: uncaught exception of type std::runtime_error: disk on fire\n\nbacktrace:\n"))
        << report;
    EXPECT_NE(run_log().find("panic: thread 'fw-worker' terminated: uncaught exception of type "
                             "std::runtime_error: disk on fire"),
              std::string::npos);
}

TEST_F(CrashHook, SegmentationSignal) {
    EXPECT_DEATH(
        {
            start_logging();
            ::raise(SIGSEGV);
        },
        "");
    const std::string report = crash_report();
    EXPECT_NE(report.find("received SIGSEGV (invalid memory reference) at address 0x"), std::string::npos) << report;
}

TEST_F(CrashHook, ReportIsWrittenWithoutALogger) {
    EXPECT_DEATH(
        {
            core::logging::install_crash_hook(logs() / "Ferrowisp.20010203040506.log");
            ::raise(SIGFPE);
        },
        "");
    EXPECT_NE(crash_report().find("received SIGFPE (arithmetic exception)"), std::string::npos);
}

}  // namespace
