// Running clients and the launches beside them, as real processes: settings
// changed from the command line while a sealed profile's client runs outlive
// its stop; two profiles of one user and the profiles of two users each keep
// their own instance and hand-off; a flood of connects to the hand-off leaves
// the log small.
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <argon2.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/database.hpp"
#include "core/sealed.hpp"
#include "ipc/single_instance.hpp"
#include "platform/local_socket.hpp"
#include "program_runner.hpp"
#include "quiet_profile.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using program_test::Background;
using program_test::TempDir;

// Tail of the start-up line of a client without a window. Tests wait for it in a run's output
// before acting on that client, because a launch made earlier could find no instance to talk to.
constexpr std::string_view k_running = "Press Ctrl-C to stop.";
// Printed by the running client when another launch reaches it, so finding it in one client's
// output, and not in another's, shows which instance took the hand-off.
constexpr std::string_view k_handed_over = "another launch asked for the window; this run has none";

// One user's installed profile for the real client: its own home and local
// application data, and the settings of a quiet loopback client.
class Client {
public:
    // A given runtime folder becomes the child's XDG_RUNTIME_DIR and also steers socket(); without
    // one the variable is left out of env(). The profile check is EXPECT because a fatal ASSERT
    // cannot return from a constructor, so a failed preparation marks the test and construction
    // goes on.
    explicit Client(fs::path base, std::optional<fs::path> runtime = std::nullopt)
        : m_base(std::move(base)), m_runtime(std::move(runtime)) {
        fs::create_directories(m_base / "home");
        fs::create_directories(m_base / "downloads");
        EXPECT_EQ(
            program_test::prepare_quiet_profile(profile(), m_base / "downloads", program_test::free_loopback_port()),
            "");
    }

    // Must agree with env(), which sets LOCALAPPDATA to the lad folder; otherwise the tests would
    // inspect another profile than the one the client opens.
    [[nodiscard]] fs::path profile() const { return m_base / "lad" / "Ferrowisp"; }
    [[nodiscard]] fs::path log(const std::string& name) const { return m_base / (name + ".out"); }
    // Worked out in the test's own process from the folder handed to the child, so that it names
    // the same socket the client uses.
    [[nodiscard]] fs::path socket() const {
        return ipc::socket_path(profile(), m_runtime ? std::optional<fs::path>(*m_runtime) : std::nullopt);
    }

    [[nodiscard]] std::vector<std::string> env() const {
        std::vector<std::string> e{"HOME=" + (m_base / "home").string(), "LOCALAPPDATA=" + (m_base / "lad").string(),
                                   "NO_COLOR=1"};
        if (m_runtime) {
            e.push_back("XDG_RUNTIME_DIR=" + m_runtime->string());
        }
        // The sanitizer options are passed on so that an instrumented build acts in the child as
        // in the test. Unset variables are skipped, since a string cannot be built from a null
        // pointer.
        for (const char* kept : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* v = std::getenv(kept)) {
                e.push_back(std::string(kept) + "=" + v);
            }
        }
        return e;
    }
    [[nodiscard]] std::map<std::string, std::string> env_map() const {
        std::map<std::string, std::string> out;
        for (const auto& e : env()) {
            // Splits at the first equals sign only: ASAN_OPTIONS=detect_leaks=0 gives the key
            // ASAN_OPTIONS and the value detect_leaks=0.
            const auto eq = e.find('=');
            out.emplace(e.substr(0, eq), e.substr(eq + 1));
        }
        return out;
    }

    // A command line run to its end.
    program_test::Finished command(const std::vector<std::string>& args, const std::string& input = "") const {
        return program_test::run(FW_GUI_BINARY, args, env_map(), input);
    }
    // The name picks the output file, so two runs of one client need different names. Passing {}
    // for the arguments gives a plain launch without --headless, which the tests use as the second
    // launch that hands over and exits.
    std::unique_ptr<Background> start(const std::string& name, std::vector<std::string> args = {"--headless"},
                                      std::optional<Background::User> user = std::nullopt) const {
        // Background takes the whole command line, program first, while run() in command() takes
        // the program separately.
        args.insert(args.begin(), FW_GUI_BINARY);
        return std::make_unique<Background>(args, env(), log(name), user);
    }

private:
    fs::path m_base;
    std::optional<fs::path> m_runtime;
};

// Returns the raw stored text, or nullopt when the database does not open or the lookup fails;
// callers cannot tell these apart.
std::optional<std::string> stored_setting(const fs::path& profile, const std::string& key) {
    auto db = core::database::open(profile);
    if (!db) {
        return std::nullopt;
    }
    auto value = core::database::get_setting(core::DatabaseHandle(std::move(*db)), key);
    return value ? value->text : std::nullopt;
}

TEST(SealedProfile, SettingsSetWhileTheClientRunsOutliveItsStop) {
    const TempDir root;
    const Client client(root.path());
    ASSERT_EQ(client.command({"--encrypt-database"}).code, 0);
    // A first value that differs from the later 777, so a running client that wrote its old state
    // back on stopping would show up as 111.
    ASSERT_EQ(client.command({"--set", "download-rate-limit", "111"}).code, 0);
    ASSERT_TRUE(core::database::has_sealed_magic(client.profile() / "Ferrowisp.sqlite"));

    auto run = client.start("run");
    ASSERT_TRUE(run->started());
    ASSERT_TRUE(program_test::wait_for_texts(client.log("run"), {std::string(k_running)}, 60s))
        << program_test::read_file(client.log("run"));

    const auto set = client.command({"--set", "download-rate-limit", "777"});
    ASSERT_EQ(set.code, 0) << set.err;
    const std::string password = "a new pass phrase";
    // The pass phrase goes in on standard input with a newline, but the hash is checked below
    // against the phrase alone, so the newline must not become part of it.
    const auto web = client.command({"--set-web-password"}, password + "\n");
    ASSERT_EQ(web.code, 0) << web.err;
    EXPECT_EQ(client.command({"--get", "download-rate-limit"}).out, "777\n");

    run->signal(SIGINT);
    ASSERT_EQ(run->wait(60s), 0) << program_test::read_file(client.log("run"));

    // The same read as before the stop, repeated because the client's shut-down is the step that
    // could overwrite what the other process stored.
    EXPECT_EQ(client.command({"--get", "download-rate-limit"}).out, "777\n");
    const auto hash = stored_setting(client.profile(), "webui.password_hash");
    ASSERT_TRUE(hash);
    // The setting is stored as JSON, so the quotes have to come off before argon2id_verify gets
    // the encoded hash as a C string.
    const std::string text(boost::json::parse(*hash).as_string());
    EXPECT_EQ(argon2id_verify(text.c_str(), password.data(), password.size()), ARGON2_OK);
    EXPECT_TRUE(core::database::has_sealed_magic(client.profile() / "Ferrowisp.sqlite"));
}

std::string output_of(const Client& c, const std::string& name) { return program_test::read_file(c.log(name)); }

// Uses lstat, so a symbolic link is judged itself and not its target. A path that cannot be read
// gives 07777, which matches neither 0700 nor 0600, so a missing file fails the comparison.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST(PrivateProfile, AWideProfileIsNarrowedByTheRunningClient) {
    const TempDir root;
    const Client client(root.path());
    // As an earlier version left a never-sealed profile: readable by every local user.
    const fs::path session = client.profile() / "session";
    fs::create_directories(session);
    program_test::write_file(session / "old.torrent", "d4:infodee");
    // chmod sets these modes exactly, whatever the umask was when the files were created.
    for (const auto& [path, mode] :
         std::vector<std::pair<fs::path, mode_t>>{{client.profile(), 0755},
                                                  {client.profile() / "Ferrowisp.sqlite", 0644},
                                                  {session, 0755},
                                                  {session / "old.torrent", 0644}}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    auto run = client.start("run");
    ASSERT_TRUE(program_test::wait_for_texts(client.log("run"), {std::string(k_running)}, 60s))
        << output_of(client, "run");
    EXPECT_EQ(mode_of(client.profile()), 0700u);
    EXPECT_EQ(mode_of(client.profile() / "Ferrowisp.sqlite"), 0600u);
    EXPECT_EQ(mode_of(session), 0700u);
    EXPECT_EQ(mode_of(session / "old.torrent"), 0600u);
    EXPECT_EQ(mode_of(client.profile() / "logs"), 0700u);
    for (const auto& e : fs::directory_iterator(client.profile() / "logs")) {
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
    run->signal(SIGINT);
    ASSERT_EQ(run->wait(60s), 0) << output_of(client, "run");
}

// A system user made for the test and deleted after it.
class TestUser {
public:
    // The remainder keeps the name to ten characters at most: process 1234567 gives fwho234567.
    TestUser() : m_name("fwho" + std::to_string(::getpid() % 1000000)) {
        std::string out;
        if (program_test::run("/usr/sbin/useradd", {"-M", "-N", "-r", "-s", "/usr/sbin/nologin", m_name},
                              {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}})
                .code != 0) {
            return;
        }
        // getpwnam returns a pointer to static storage, so the ids are copied out at once. If
        // useradd or this lookup fails, m_user stays empty and the destructor deletes no account.
        if (const passwd* pw = ::getpwnam(m_name.c_str())) {
            m_user = Background::User{pw->pw_uid, pw->pw_gid};
        }
    }
    ~TestUser() {
        if (m_user) {
            (void)program_test::run("/usr/sbin/userdel", {m_name}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
        }
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;
    [[nodiscard]] const std::optional<Background::User>& user() const { return m_user; }

private:
    std::string m_name;
    std::optional<Background::User> m_user;
};

// The folder is changed separately because the iterator yields only what lies below it. lchown
// changes a link itself and leaves its target alone.
void give_to(const fs::path& folder, const Background::User& user) {
    ::chown(folder.c_str(), user.uid, user.gid);
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        ::lchown(e.path().c_str(), user.uid, user.gid);
    }
}

TEST(Instances, TwoProfilesAndTwoUsersEachKeepTheirOwn) {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/useradd")) {
        GTEST_SKIP() << "a second user needs root and useradd";
    }
    // Declared before the clients and their processes, so it is destroyed after them and the
    // account is removed last.
    const TestUser other;
    ASSERT_TRUE(other.user()) << "useradd failed";
    // The other user must reach the program and its own folders, nothing of ours.
    const TempDir root(true);
    const fs::path runtime = root.path() / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    // Both profiles share one runtime folder, so their socket names must differ there. The other
    // user's client gets no runtime folder and uses its own profile instead.
    const Client first(root.path() / "first", runtime);
    const Client second(root.path() / "second", runtime);
    const Client theirs(root.path() / "theirs");
    ::chmod((root.path() / "first").c_str(), 0700);
    ::chmod((root.path() / "second").c_str(), 0700);
    // Has to follow the constructor, which wrote the profile as root; the other user's client
    // could not write to it otherwise.
    give_to(root.path() / "theirs", *other.user());

    auto a = first.start("a");
    auto b = second.start("b");
    auto c = theirs.start("c", {"--headless"}, other.user());
    for (const auto& [client, name] : {std::pair{&first, "a"}, {&second, "b"}, {&theirs, "c"}}) {
        ASSERT_TRUE(program_test::wait_for_texts(client->log(name), {std::string(k_running)}, 60s))
            << name << ": " << output_of(*client, name);
    }

    // Each second launch reaches its own instance and no other.
    auto a2 = first.start("a2", {});
    ASSERT_EQ(a2->wait(60s), 0) << output_of(first, "a2");
    auto c2 = theirs.start("c2", {}, other.user());
    ASSERT_EQ(c2->wait(60s), 0) << output_of(theirs, "c2");
    EXPECT_TRUE(program_test::wait_for_texts(first.log("a"), {std::string(k_handed_over)}, 30s));
    EXPECT_TRUE(program_test::wait_for_texts(theirs.log("c"), {std::string(k_handed_over)}, 30s));
    // No second launch was made for this client. Its output is read after both hand-offs have
    // shown up elsewhere, so a misdirected one would have had time to arrive.
    EXPECT_EQ(output_of(second, "b").find(k_handed_over), std::string::npos);

    // The sockets: both of our profiles in our runtime folder, theirs in their profile.
    struct stat st {};
    ASSERT_EQ(::lstat(first.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(second.socket().c_str(), &st), 0);
    EXPECT_NE(first.socket(), second.socket());
    EXPECT_EQ(second.socket().parent_path(), runtime);
    ASSERT_EQ(::lstat(theirs.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other.user()->uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(theirs.socket(), theirs.profile() / "ipc.sock");

    // All three are signalled before any is waited for, so their shut-downs overlap.
    for (auto* run : {a.get(), b.get(), c.get()}) {
        run->signal(SIGINT);
    }
    EXPECT_EQ(a->wait(60s), 0) << output_of(first, "a");
    EXPECT_EQ(b->wait(60s), 0) << output_of(second, "b");
    EXPECT_EQ(c->wait(60s), 0) << output_of(theirs, "c");
    // A normal stop leaves neither a socket nor a token behind.
    for (const Client* client : {&first, &second, &theirs}) {
        // symlink_status does not follow links, so even a dangling link left at the path would
        // count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(client->socket()))) << client->socket();
        EXPECT_FALSE(fs::exists(ipc::legacy_token_path(client->profile())));
    }
}

TEST(Instances, AFloodOfConnectsLeavesTheLogBounded) {
    const TempDir root;
    const fs::path runtime = root.path() / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const Client client(root.path() / "client", runtime);
    auto run = client.start("run");
    ASSERT_TRUE(program_test::wait_for_texts(client.log("run"), {std::string(k_running)}, 60s))
        << output_of(client, "run");

    for (int i = 0; i < 10000; ++i) {
        auto fd = platform::connect_local(client.socket());
        ASSERT_TRUE(fd) << i << ": " << fd.error().chain();
        // Even rounds send ten bytes of junk and odd rounds connect and say nothing, 5000 of each.
        // MSG_NOSIGNAL keeps a connection already closed by the client from killing the test with
        // SIGPIPE; the result of the send does not matter.
        if (i % 2 == 0) {
            static constexpr char junk[] = "not a list";
            (void)::send(fd->get(), junk, sizeof junk - 1, MSG_NOSIGNAL);
        }
    }
    // It still takes a real hand-off afterwards.
    auto second = client.start("second", {});
    ASSERT_EQ(second->wait(60s), 0) << output_of(client, "second");
    EXPECT_TRUE(program_test::wait_for_texts(client.log("run"), {std::string(k_handed_over)}, 30s));
    run->signal(SIGINT);
    ASSERT_EQ(run->wait(60s), 0) << output_of(client, "run");

    // Adds up every file in the folder, so output spread over several log files still counts.
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(client.profile() / "logs")) {
        total += e.file_size();
    }
    // 65536 bytes over 10000 connects is about 6.5 bytes each, so even one short line per connect
    // would exceed the limit.
    EXPECT_LT(total, 64u * 1024u) << "the logs hold " << total << " bytes";
    EXPECT_LT(fs::file_size(client.log("run")), 64u * 1024u);
}

}  // namespace
