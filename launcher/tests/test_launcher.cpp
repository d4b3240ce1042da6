// Drives the real launcher binary, copied into a fresh folder beside a stand-in
// ferrowisp-gui that records its arguments and environment.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// What the stand-in wrote: its arguments (argv[0] first), its environment and
// the dispositions of SIGINT and SIGQUIT it started with.
struct Record {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::map<std::string, std::string> signals;

    [[nodiscard]] std::vector<std::string> env_values(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : env) {
            if (e.starts_with(name + "=")) {
                out.push_back(e.substr(name.size() + 1));
            }
        }
        return out;
    }
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Record parse_record(const std::string& text) {
    Record record;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto space = text.find(' ', pos);
        const auto space2 = text.find(' ', space + 1);
        const std::string kind = text.substr(pos, space - pos);
        const std::size_t length = std::stoul(text.substr(space + 1, space2 - space - 1));
        std::string value = text.substr(space2 + 1, length);
        pos = space2 + 1 + length + 1;
        if (kind == "arg") {
            record.args.push_back(std::move(value));
        } else if (kind == "env") {
            record.env.push_back(std::move(value));
        } else {
            record.signals[kind] = value;
        }
    }
    return record;
}

// Waits, up to a minute, for a file to appear.
bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 6000; ++i) {
        if (fs::exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

struct Options {
    std::vector<std::string> extra_env{};  // "NAME=value", added last
    fs::path cwd{};                        // empty: the test's own
    std::string program{};                 // a bare name looked up in search_path; empty: the launcher copy
    std::string search_path{};             // PATH for finding `program`
    bool ignore_sigint = false;            // start the launcher with SIGINT ignored
};

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ferrowisp-launcher-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_bin = m_dir / "bin";
        fs::create_directory(m_bin);
        m_launcher = m_bin / "ferrowisp";
        fs::copy_file(FW_LAUNCHER_EXE, m_launcher);
        fs::copy_file(FW_FAKE_GUI_EXE, gui());
        m_record = m_dir / "record";
    }

    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        // A stand-in still waiting for its release file gives up once the folder is gone.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    [[nodiscard]] fs::path gui() const { return m_bin / "ferrowisp-gui"; }

    // The test's environment without FERROWISP_CONSOLE, with the stand-in's
    // record file and exit code, then the extras.
    [[nodiscard]] std::vector<std::string> environment(const std::vector<std::string>& extra) const {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            if (!entry.starts_with("FERROWISP_CONSOLE=") && !entry.starts_with("FAKE_GUI_")) {
                env.push_back(entry);
            }
        }
        env.push_back("FAKE_GUI_RECORD=" + m_record.string());
        env.push_back("FAKE_GUI_EXIT=7");
        // An extra replaces an entry of the same name.
        for (const auto& e : extra) {
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&name](const std::string& entry) { return entry.starts_with(name); });
            env.push_back(e);
        }
        return env;
    }

    // Starts the launcher with its output and error streams in files.
    bool start(const std::vector<std::string>& args, const Options& options = {}) {
        std::vector<std::string> env = environment(options.extra_env);
        const std::string program = options.program.empty() ? m_launcher.string() : options.program;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (m_dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (m_dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!options.cwd.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
        }
        struct sigaction previous {};
        if (options.ignore_sigint) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGINT, &ignore, &previous);
        }
        int rc = 0;
        if (options.program.empty()) {
            rc = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        } else {
            // posix_spawnp searches the caller's PATH, not the child's.
            const char* old_path = std::getenv("PATH");
            const std::string saved = old_path != nullptr ? old_path : "";
            ::setenv("PATH", options.search_path.c_str(), 1);
            rc = ::posix_spawnp(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
            if (old_path != nullptr) {
                ::setenv("PATH", saved.c_str(), 1);
            } else {
                ::unsetenv("PATH");
            }
        }
        if (options.ignore_sigint) {
            ::sigaction(SIGINT, &previous, nullptr);
        }
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }

    // Waits up to a minute for the launcher to end; none when it does not.
    std::optional<Outcome> finish() {
        int status = 0;
        for (int i = 0; i < 6000; ++i) {
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                Outcome outcome;
                outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                outcome.out = read_file(m_dir / "out");
                outcome.err = read_file(m_dir / "err");
                return outcome;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    std::optional<Outcome> run(const std::vector<std::string>& args, const Options& options = {}) {
        if (!start(args, options)) {
            return std::nullopt;
        }
        return finish();
    }

    // The stand-in's record, once it has written it.
    std::optional<Record> record() const {
        if (!wait_for_file(m_record)) {
            return std::nullopt;
        }
        return parse_record(read_file(m_record));
    }

    fs::path m_dir;
    fs::path m_bin;
    fs::path m_launcher;
    fs::path m_record;
    pid_t m_pid = -1;
};

// ---- arguments pass through unchanged, and they decide whether the launcher waits

struct PassCase {
    std::string name;
    std::vector<std::string> args;
    bool console;  // the launcher waits and hands back the stand-in's exit code (7)

    friend void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }
};

class PassThrough : public LauncherTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(PassThrough, ArgumentsArriveUnchangedAndDecideTheWait) {
    const auto& c = GetParam();
    auto outcome = run(c.args);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exit_code, c.console ? 7 : 0);
    EXPECT_EQ(outcome->err, "");

    auto rec = record();
    ASSERT_TRUE(rec);
    std::vector<std::string> expected{gui().string()};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(rec->args, expected);
    EXPECT_EQ(rec->env_values("FERROWISP_CONSOLE"), std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, PassThrough,
    ::testing::Values(
        PassCase{"no_arguments", {}, false}, PassCase{"only_portable", {"--portable"}, false},
        PassCase{"portable_with_another_option", {"--portable", "--headless"}, true},
        PassCase{"empty_argument", {""}, false},
        PassCase{"path_with_blanks", {"/home/user/My Torrents/big file.torrent"}, false},
        PassCase{"folder_with_blank_and_trailing_backslash", {"C:\\My Folder\\"}, false},
        PassCase{"embedded_double_quotes", {"say \"hi\" \\\"there\\\""}, false},
        PassCase{"unicode", {"Ünïcødé 日本語 🎉.torrent"}, false},
        PassCase{"bytes_that_are_not_utf8", {"downloads/\xff\xfe name.torrent"}, false},
        PassCase{"magnet_link", {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a b&tr=x"}, false},
        PassCase{"several_paths", {"a.torrent", "b c.torrent", "", "d.torrent"}, false},
        PassCase{"slash_option_is_no_option", {"/help"}, false}, PassCase{"help", {"--help"}, true},
        PassCase{"short_version", {"-V"}, true}, PassCase{"lone_dash", {"-"}, true},
        PassCase{"portable_in_another_case", {"--Portable"}, true},
        PassCase{"portable_with_a_suffix", {"--portable=yes"}, true},
        PassCase{"option_after_a_path", {"a.torrent", "--set", "webui.port", "8080"}, true},
        PassCase{"option_with_blanks_and_quotes", {"--set", "ui.title", "a \"quoted\" value"}, true}),
    [](const auto& p) { return p.param.name; });

// ---- exit codes in console mode

struct ExitCase {
    std::string name;
    std::string gui_exit;  // FAKE_GUI_EXIT
    int expected;

    friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class ExitCodes : public LauncherTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodes, CommandsHandBackTheGuiExitCode) {
    const auto& c = GetParam();
    auto outcome = run({"--get", "webui.port"}, {.extra_env = {"FAKE_GUI_EXIT=" + c.gui_exit}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exit_code, c.expected);
    EXPECT_EQ(outcome->err, "");
}

INSTANTIATE_TEST_SUITE_P(Launcher, ExitCodes,
                         ::testing::Values(ExitCase{"success", "0", 0}, ExitCase{"usage_error", "2", 2},
                                           ExitCase{"three", "3", 3}, ExitCase{"highest", "255", 255},
                                           ExitCase{"killed_by_a_signal", "signal", 1}),
                         [](const auto& p) { return p.param.name; });

// ---- waiting, streams and signals

TEST_F(LauncherTest, PlainAddDoesNotWaitForTheGui) {
    const fs::path release = m_dir / "release";
    ASSERT_TRUE(start({"/downloads/a.torrent"}, {.extra_env = {"FAKE_GUI_RELEASE=" + release.string()}}));
    // The stand-in is still waiting for its release, so the launcher only ends
    // here when it did not wait.
    auto outcome = finish();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exit_code, 0);
    EXPECT_FALSE(fs::exists(m_record));

    std::ofstream(release) << "go\n";
    auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->args.at(1), "/downloads/a.torrent");
}

TEST_F(LauncherTest, GuiWritesToTheLaunchersStandardOutput) {
    auto outcome = run({"--version"}, {.extra_env = {"FAKE_GUI_SAY=Ferrowisp 0.4.8\n", "FAKE_GUI_EXIT=0"}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exit_code, 0);
    EXPECT_EQ(outcome->out, "Ferrowisp 0.4.8\n");
    EXPECT_EQ(outcome->err, "");
}

TEST_F(LauncherTest, InterruptDoesNotEndTheLauncherBeforeTheGui) {
    const fs::path started = m_dir / "started";
    const fs::path release = m_dir / "release";
    ASSERT_TRUE(start({"--headless"}, {.extra_env = {"FAKE_GUI_STARTED=" + started.string(),
                                                     "FAKE_GUI_RELEASE=" + release.string(), "FAKE_GUI_EXIT=5"}}));
    ASSERT_TRUE(wait_for_file(started));
    ASSERT_EQ(::kill(m_pid, SIGINT), 0);
    ASSERT_EQ(::kill(m_pid, SIGQUIT), 0);
    std::ofstream(release) << "go\n";

    auto outcome = finish();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exit_code, 5);
    // The launcher's own indifference is not passed on: the GUI decides for itself.
    auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->signals.at("sigint"), "default");
    EXPECT_EQ(rec->signals.at("sigquit"), "default");
}

TEST_F(LauncherTest, SignalIgnoredByTheCallerStaysIgnoredForTheGui) {
    auto outcome = run({"--headless"}, {.ignore_sigint = true});
    ASSERT_TRUE(outcome);
    auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->signals.at("sigint"), "ignored");
    EXPECT_EQ(rec->signals.at("sigquit"), "default");
}

// ---- environment

TEST_F(LauncherTest, ConsoleVariableIsReplacedAndTheRestPassesThrough) {
    auto outcome =
        run({"a.torrent"}, {.extra_env = {"FERROWISP_CONSOLE=0", "FERROWISP_PORTABLE=", "SOME_VALUE=a b=c"}});
    ASSERT_TRUE(outcome);
    auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->env_values("FERROWISP_CONSOLE"), std::vector<std::string>{"1"});
    EXPECT_EQ(rec->env_values("FERROWISP_PORTABLE"), std::vector<std::string>{""});
    EXPECT_EQ(rec->env_values("SOME_VALUE"), std::vector<std::string>{"a b=c"});
    if (const char* home = std::getenv("HOME")) {
        EXPECT_EQ(rec->env_values("HOME"), std::vector<std::string>{home});
    }
}

// ---- finding the GUI program

TEST_F(LauncherTest, FindsTheGuiBesideItsOwnFileWhateverItIsCalled) {
    // Renamed, reached through a link in another folder, by a bare name found on
    // PATH, from a third folder.
    const fs::path renamed = m_bin / "fw-console";
    fs::rename(m_launcher, renamed);
    const fs::path links = m_dir / "links";
    const fs::path elsewhere = m_dir / "elsewhere";
    fs::create_directory(links);
    fs::create_directory(elsewhere);
    fs::create_symlink(renamed, links / "fw");
    // The stand-in of the GUI must not be found through PATH or the current folder.
    fs::copy_file(FW_FAKE_GUI_EXE, elsewhere / "ferrowisp-gui");
    fs::copy_file(FW_FAKE_GUI_EXE, links / "ferrowisp-gui");
    ::chmod((elsewhere / "ferrowisp-gui").c_str(), 0);
    ::chmod((links / "ferrowisp-gui").c_str(), 0);

    auto outcome = run({"--help"}, {.cwd = elsewhere, .program = "fw", .search_path = links.string()});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exit_code, 7);
    EXPECT_EQ(outcome->err, "");
    auto rec = record();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->args.at(0), gui().string());
}

struct MissingCase {
    std::string name;
    std::vector<std::string> args;

    friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }
};

class MissingGui : public LauncherTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingGui, IsReportedWithExitCodeOne) {
    fs::remove(gui());
    auto outcome = run(GetParam().args);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exit_code, 1);
    EXPECT_EQ(outcome->err, "cannot run " + gui().string() + ": No such file or directory (os error 2)\n");
    EXPECT_EQ(outcome->out, "");
}

INSTANTIATE_TEST_SUITE_P(Launcher, MissingGui,
                         ::testing::Values(MissingCase{"plain_start", {}}, MissingCase{"add", {"a.torrent"}},
                                           MissingCase{"command", {"--list-settings"}}),
                         [](const auto& p) { return p.param.name; });

TEST_F(LauncherTest, GuiThatIsNotExecutableIsReported) {
    ASSERT_EQ(::chmod(gui().c_str(), 0644), 0);
    auto outcome = run({"--help"});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exit_code, 1);
    EXPECT_EQ(outcome->err, "cannot run " + gui().string() + ": Permission denied (os error 13)\n");
}

}  // namespace
