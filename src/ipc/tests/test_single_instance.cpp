#include "ipc/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "core/profile.hpp"
#include "platform/local_socket.hpp"
#include "shell_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace fs = std::filesystem;
using shell_test::TempDir;
using swarmkeep::log::Level;

namespace {

constexpr std::chrono::seconds wait_limit{20};

TEST(SocketPath, RuntimeFolderHoldsOneSocketPerProfile) {
    const fs::path run = "/run/user/1000";
    const auto a = ipc::socket_path("/home/a/.local/share/Ferrowisp", run);
    const auto b = ipc::socket_path("/media/usb/Ferrowisp", run);
    EXPECT_EQ(a.parent_path(), run);
    EXPECT_TRUE(a.filename().string().starts_with("ferrowisp-"));
    EXPECT_TRUE(a.filename().string().ends_with(".sock"));
    EXPECT_EQ(a.filename().string().size(), std::string("ferrowisp-0123456789abcdef.sock").size());
    EXPECT_NE(a, b);
    EXPECT_EQ(a, ipc::socket_path("/home/a/.local/share/Ferrowisp", run));
    // Linux paths differ by letter case, and so do their profiles.
    EXPECT_NE(a, ipc::socket_path("/home/a/.local/share/ferrowisp", run));
}

TEST(SocketPath, WithoutARuntimeFolderTheProfileHoldsIt) {
    EXPECT_EQ(ipc::socket_path("/home/a/.local/share/Ferrowisp", std::nullopt),
              fs::path("/home/a/.local/share/Ferrowisp/ipc.sock"));
}

struct PrepareCase {
    std::string name;
    std::string argument;
    std::string sent;
};

class PrepareArguments : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareArguments, AsSent) {
    const auto prepared = ipc::prepare_arguments({GetParam().argument}, fs::path("/home/u/Downloads"));
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0], GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareArguments,
    ::testing::Values(PrepareCase{"relative_file", "a.torrent", "/home/u/Downloads/a.torrent"},
                      PrepareCase{"parent_folder", "../b.torrent", "/home/u/b.torrent"},
                      PrepareCase{"absolute_file", "/srv/c.torrent", "/srv/c.torrent"},
                      PrepareCase{"magnet", "magnet:?xt=urn:btih:ABC&dn=a b", "magnet:?xt=urn:btih:ABC&dn=a b"},
                      PrepareCase{"option", "--headless", "--headless"},
                      PrepareCase{"dash_relative", "-x.torrent", "-x.torrent"},
                      PrepareCase{"capital_magnet_is_a_path", "MAGNET:x", "/home/u/Downloads/MAGNET:x"},
                      PrepareCase{"empty", "", ""},
                      PrepareCase{"invalid_text", "f\xFF.torrent", "/home/u/Downloads/f\xEF\xBF\xBD.torrent"}),
    [](const auto& tc) { return tc.param.name; });

TEST(PrepareArguments, KeepsOrderAndLeavesPathsWithoutAFolder) {
    EXPECT_EQ(ipc::prepare_arguments({"b", "magnet:?x", "a"}, fs::path("/w")),
              (ipc::ArgumentList{"/w/b", "magnet:?x", "/w/a"}));
    EXPECT_EQ(ipc::prepare_arguments({"b"}, std::nullopt), (ipc::ArgumentList{"b"}));
}

TEST(Message, CompactJsonArray) {
    EXPECT_EQ(ipc::encode_arguments({}), "[]");
    EXPECT_EQ(ipc::encode_arguments({"a", "b c"}), R"(["a","b c"])");
    EXPECT_EQ(ipc::encode_arguments({"q\"b\\s", "\n\t\r\b\f\x01\x1f", "\xC3\xA9\x7f"}),
              "[\"q\\\"b\\\\s\",\"\\n\\t\\r\\b\\f\\u0001\\u001f\",\"\xC3\xA9\x7f\"]");
}

TEST(Message, OnlyAnArrayOfStringsDecodes) {
    EXPECT_EQ(ipc::decode_arguments(R"(["a","\u00e9"])"), (ipc::ArgumentList{"a", "\xC3\xA9"}));
    EXPECT_EQ(ipc::decode_arguments("[]"), ipc::ArgumentList{});
    EXPECT_FALSE(ipc::decode_arguments(R"(["a",1])"));
    EXPECT_FALSE(ipc::decode_arguments(R"({"a":"b"})"));
    EXPECT_FALSE(ipc::decode_arguments(R"("a")"));
    EXPECT_FALSE(ipc::decode_arguments(R"(["a")"));
    EXPECT_FALSE(ipc::decode_arguments(""));
}

// A connected client for writing raw bytes at the instance.
class RawClient {
public:
    explicit RawClient(const fs::path& socket) {
        if (auto fd = platform::connect_local(socket)) {
            m_fd = std::move(*fd);
        }
    }
    [[nodiscard]] bool connected() const { return static_cast<bool>(m_fd); }
    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void finish() const { ::shutdown(m_fd.get(), SHUT_WR); }
    // Whether the instance has closed its end.
    [[nodiscard]] bool closed_by_instance() const {
        pollfd p{m_fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) {
            return false;
        }
        char c = 0;
        return ::recv(m_fd.get(), &c, 1, MSG_DONTWAIT) == 0;
    }

private:
    platform::UniqueFd m_fd;
};

// A running instance of a profile whose socket is in a private runtime folder,
// as a first launch leaves it.
class HandOff : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(runtime.path().c_str(), 0700);
        socket = ipc::socket_path(profile.path(), runtime.path());
        auto claim = ipc::claim_or_forward({}, profile.path(), socket);
        ASSERT_TRUE(claim) << claim.error().chain();
        ASSERT_EQ(claim->outcome, ipc::ClaimOutcome::instance);
        receiver = std::move(claim->receiver);
        instance = std::move(claim->instance);
    }
    bool log_contains(Level level, std::string_view text) {
        for (int i = 0; i < 500; ++i) {
            if (capture.contains(level, text)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    swarmkeep::log::Capture capture;
    TempDir profile;
    TempDir runtime;
    fs::path socket;
    ipc::ArgsReceiver receiver;
    ipc::Instance instance;
};

TEST_F(HandOff, SocketIsTheOwnersAlone) {
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(HandOff, SecondLaunchHandsItsArgumentsToTheFirst) {
    auto claim = ipc::claim_or_forward({"a.torrent", "magnet:?xt=urn:btih:X", "-v"}, profile.path(), socket);
    ASSERT_TRUE(claim) << claim.error().chain();
    EXPECT_EQ(claim->outcome, ipc::ClaimOutcome::forwarded);
    const auto list = receiver.receive_for(wait_limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (ipc::ArgumentList{(fs::current_path() / "a.torrent").string(), "magnet:?xt=urn:btih:X", "-v"}));
}

TEST_F(HandOff, LaunchWithoutArgumentsForwardsAnEmptyListAsTheWireFormatHasIt) {
    ASSERT_TRUE(ipc::forward_arguments({}, socket));
    const auto list = receiver.receive_for(wait_limit);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_TRUE(ipc::another_instance_running(profile.path()));
    // The bare message, nothing before it.
    RawClient client(socket);
    ASSERT_TRUE(client.connected());
    client.send(R"(["/raw.torrent"])");
    client.finish();
    const auto raw = receiver.receive_for(wait_limit);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, ipc::ArgumentList{"/raw.torrent"});
}

TEST_F(HandOff, MessageOverTheLimitIsDropped) {
    {
        // A valid list padded with blanks to 1 MiB + 1 byte: cut at 1 MiB, it no longer parses.
        std::string message = R"(["/big.torrent"])";
        message.insert(1, ipc::message_limit + 1 - message.size(), ' ');
        ASSERT_EQ(message.size(), ipc::message_limit + 1);
        RawClient client(socket);
        client.send(message);
        client.finish();
    }
    {
        std::string message = R"(["/fits.torrent"])";
        message.insert(1, ipc::message_limit - message.size(), ' ');
        RawClient client(socket);
        client.send(message);
        client.finish();
    }
    const auto list = receiver.receive_for(wait_limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, ipc::ArgumentList{"/fits.torrent"});
}

TEST_F(HandOff, SilentClientsDoNotHoldUpAHandOff) {
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 60; ++i) {
        silent.push_back(std::make_unique<RawClient>(socket));
        ASSERT_TRUE(silent.back()->connected());
    }
    ASSERT_TRUE(ipc::forward_arguments({"/after.torrent"}, socket));
    const auto list = receiver.receive_for(wait_limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, ipc::ArgumentList{"/after.torrent"});
    // Served side by side: silent connections that came last are still being
    // waited for, each within its own time limit, when the list has arrived.
    EXPECT_FALSE(silent.back()->closed_by_instance());
}

TEST_F(HandOff, ReleaseRemovesTheSocketAndLetsTheProfileGo) {
    instance.release();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    EXPECT_FALSE(ipc::another_instance_running(profile.path()));
    auto again = ipc::claim_or_forward({}, profile.path(), socket);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(again->outcome, ipc::ClaimOutcome::instance);
}

TEST_F(HandOff, ConnectionsOfOtherUsersAreRefusedAndCountedOncePerSecond) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // Only a widened socket lets another user reach the instance at all.
    ::chmod(runtime.path().c_str(), 0711);
    ::chmod(socket.c_str(), 0666);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    // The child of a threaded process keeps to plain system calls.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        static constexpr char evil[] = R"(["/etc/evil.torrent"])";
        for (int i = 0; i < 200; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::_exit(4);
            }
            (void)::send(fd, evil, sizeof evil - 1, MSG_NOSIGNAL);
            ::close(fd);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(log_contains(Level::warn, "hand-off connection(s) from other users"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::size_t lines = 0;
    std::size_t counted = 0;
    for (const auto& r : capture.records()) {
        if (r.message.starts_with("refused ") && r.message.ends_with(" hand-off connection(s) from other users")) {
            ++lines;
            counted += std::stoul(r.message.substr(8));
        }
    }
    EXPECT_EQ(counted, 200u);
    EXPECT_LE(lines, 5u);
    EXPECT_FALSE(receiver.try_receive());
    // The owner is still served.
    ASSERT_TRUE(ipc::forward_arguments({"/ok.torrent"}, socket));
    EXPECT_EQ(receiver.receive_for(wait_limit), ipc::ArgumentList{"/ok.torrent"});
}

TEST(Claim, TwoProfilesOfOneUserEachHaveTheirOwnInstance) {
    TempDir runtime;
    TempDir first;
    TempDir second;
    const auto first_socket = ipc::socket_path(first.path(), runtime.path());
    const auto second_socket = ipc::socket_path(second.path(), runtime.path());
    auto a = ipc::claim_or_forward({}, first.path(), first_socket);
    auto b = ipc::claim_or_forward({}, second.path(), second_socket);
    ASSERT_TRUE(a) << a.error().chain();
    ASSERT_TRUE(b) << b.error().chain();
    EXPECT_EQ(a->outcome, ipc::ClaimOutcome::instance);
    EXPECT_EQ(b->outcome, ipc::ClaimOutcome::instance);
    ASSERT_TRUE(ipc::claim_or_forward({"/to/second"}, second.path(), second_socket));
    ASSERT_TRUE(ipc::claim_or_forward({"/to/first"}, first.path(), first_socket));
    EXPECT_EQ(a->receiver.receive_for(wait_limit), ipc::ArgumentList{"/to/first"});
    EXPECT_EQ(b->receiver.receive_for(wait_limit), ipc::ArgumentList{"/to/second"});
}

TEST(Claim, SocketLeftByAKilledRunIsReplacedAndTheOldTokenRemoved) {
    TempDir profile;
    const auto socket = profile.path() / "ipc.sock";
    {
        // Bound and closed without removing the file, as a killed run leaves it.
        auto stale = platform::LocalListener::bind(socket);
        ASSERT_TRUE(stale) << stale.error().chain();
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket)));
    shell_test::write_file(ipc::legacy_token_path(profile.path()), std::string(64, 'a'));
    auto claim = ipc::claim_or_forward({}, profile.path(), socket);
    ASSERT_TRUE(claim) << claim.error().chain();
    EXPECT_EQ(claim->outcome, ipc::ClaimOutcome::instance);
    EXPECT_FALSE(fs::exists(ipc::legacy_token_path(profile.path())));
    ASSERT_TRUE(ipc::forward_arguments({"/x"}, socket));
    EXPECT_EQ(claim->receiver.receive_for(wait_limit), ipc::ArgumentList{"/x"});
}

TEST(Claim, ProfileHeldWithoutAnAnsweringSocketIsAStartFailure) {
    TempDir profile;
    auto held = platform::FolderLock::try_lock(profile.path());
    ASSERT_TRUE(held && *held);
    const auto socket = profile.path() / "ipc.sock";
    auto claim = ipc::claim_or_forward({"x"}, profile.path(), socket);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().chain(),
              "Another program is using " + socket.string() +
                  ", which Ferrowisp uses to spot a second copy of itself.\n\ncould not listen: Address already in use "
                  "(os error 98)\ncould not connect: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST(Claim, AFolderThatCannotBeLockedCarriesOnAsTheOnlyInstance) {
    TempDir root;
    swarmkeep::log::Capture capture;
    // A file where the profile folder should be: nothing can lock it.
    shell_test::write_file(root.path() / "profile", "x");
    auto claim = ipc::claim_or_forward({}, root.path() / "profile", root.path() / "ipc.sock");
    ASSERT_TRUE(claim) << claim.error().chain();
    EXPECT_EQ(claim->outcome, ipc::ClaimOutcome::instance);
    EXPECT_TRUE(capture.contains(Level::warn, "for single-instance detection"));
    EXPECT_FALSE(claim->receiver.receive_for(std::chrono::milliseconds(10)));
}

TEST(Claim, ANewProfileFolderIsMadeOwnerOnly) {
    TempDir root;
    const auto profile = root.path() / "lad" / "Ferrowisp";
    auto claim = ipc::claim_or_forward({}, profile, profile / "ipc.sock");
    ASSERT_TRUE(claim) << claim.error().chain();
    struct stat st {};
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Channel, ListGoneWithTheReceiverIsDropped) {
    auto [sender, receiver] = ipc::args_channel();
    EXPECT_TRUE(sender.send({"a"}));
    EXPECT_EQ(receiver.try_receive(), ipc::ArgumentList{"a"});
    EXPECT_FALSE(receiver.try_receive());
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send({"b"}));
}

}  // namespace
