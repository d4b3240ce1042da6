#include "ipc/single_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/profile.hpp"
#include "shell_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace fs = std::filesystem;
using shell_test::TempDir;
using swarmkeep::log::Level;

namespace {

constexpr std::chrono::seconds wait_limit{20};

core::Profile make_profile(fs::path folder, bool portable) {
    return core::Profile(std::move(folder), std::chrono::system_clock::now(), portable);
}

TEST(InstanceAddress, InstalledProfilesShareOnePort) {
    EXPECT_EQ(ipc::instance_address(make_profile("/home/a/.local/share/Ferrowisp", false)).port, 37549);
    EXPECT_EQ(ipc::instance_address(make_profile("/home/b/elsewhere", false)).text(), "127.0.0.1:37549");
}

TEST(InstanceAddress, PortableEmptyFolderUsesTheOffsetBasis) {
    EXPECT_EQ(ipc::instance_address(make_profile("", true)).port, 37811);
}

TEST(InstanceAddress, PortablePortIgnoresLetterCase) {
    const auto a = ipc::portable_port("/media/USB/Ferrowisp \xC3\x84RGER \xCE\xA3");
    const auto b = ipc::portable_port("/media/usb/ferrowisp \xC3\xA4rger \xCF\x83");
    EXPECT_EQ(a, b);
    EXPECT_GE(a, 37550);
    EXPECT_LE(a, 38549);
    EXPECT_NE(ipc::portable_port("/media/usb/a"), ipc::portable_port("/media/usb/b"));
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

// A connected TCP client for writing raw bytes at the listener.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    [[nodiscard]] bool connected() const { return m_connected; }
    void send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void finish() const { ::shutdown(m_fd, SHUT_WR); }

private:
    int m_fd;
    bool m_connected = false;
};

// A running instance on a port the system chose, as a first launch leaves it.
class HandOff : public ::testing::Test {
protected:
    void SetUp() override {
        auto listener = ipc::Listener::bind(0);
        ASSERT_TRUE(listener) << listener.error().chain();
        port = listener->port();
        receiver = ipc::start_instance(std::move(*listener), dir.path());
    }
    std::string token() const { return shell_test::read_file(ipc::token_path(dir.path())); }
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
    TempDir dir;
    std::uint16_t port = 0;
    ipc::ArgsReceiver receiver;
};

TEST_F(HandOff, TokenFileIsOwnerOnlyAndRandom) {
    struct stat st {};
    ASSERT_EQ(::stat(ipc::token_path(dir.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string first = token();
    EXPECT_EQ(first.size(), ipc::token_length);
    auto second = ipc::issue_token(dir.path());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, first);
}

TEST_F(HandOff, SecondLaunchHandsItsArgumentsToTheFirst) {
    auto claim = ipc::claim_or_forward({"a.torrent", "magnet:?xt=urn:btih:X", "-v"}, dir.path(), port);
    ASSERT_TRUE(claim) << claim.error().chain();
    EXPECT_EQ(claim->outcome, ipc::ClaimOutcome::forwarded);
    const auto list = receiver.receive_for(wait_limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (ipc::ArgumentList{(fs::current_path() / "a.torrent").string(), "magnet:?xt=urn:btih:X", "-v"}));
}

TEST_F(HandOff, LaunchWithoutArgumentsForwardsAnEmptyList) {
    ASSERT_TRUE(ipc::forward_arguments({}, port, dir.path()));
    const auto list = receiver.receive_for(wait_limit);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_TRUE(ipc::another_instance_running(port));
}

TEST_F(HandOff, WrongTokenIsRefusedAndLoggedWithoutTheToken) {
    TempDir stranger;  // another user's profile: a token of its own
    ASSERT_TRUE(ipc::issue_token(stranger.path()));
    const std::string foreign = shell_test::read_file(ipc::token_path(stranger.path()));
    ASSERT_TRUE(ipc::forward_arguments({"/etc/evil.torrent"}, port, stranger.path()));
    EXPECT_TRUE(log_contains(Level::warn, "wrong instance token"));
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find(foreign), std::string::npos);
        EXPECT_EQ(r.message.find(token()), std::string::npos);
    }
    // The instance goes on serving and delivered nothing from the stranger.
    ASSERT_TRUE(ipc::forward_arguments({"/ok.torrent"}, port, dir.path()));
    const auto list = receiver.receive_for(wait_limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, ipc::ArgumentList{"/ok.torrent"});
}

TEST_F(HandOff, MessageWithoutTokenIsRefused) {
    {
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        client.send(R"(["/etc/evil.torrent"])");
        client.finish();
        EXPECT_TRUE(log_contains(Level::warn, "no instance token"));
    }
    EXPECT_TRUE(capture.contains(Level::warn, "refused a hand-off from 127.0.0.1:"));
    EXPECT_FALSE(receiver.try_receive());
}

TEST_F(HandOff, MessageOverTheLimitIsDropped) {
    {
        // A valid list padded with blanks to 1 MiB + 1 byte: cut at 1 MiB, it no longer parses.
        std::string message = R"(["/big.torrent"])";
        message.insert(1, ipc::message_limit + 1 - message.size(), ' ');
        ASSERT_EQ(message.size(), ipc::message_limit + 1);
        RawClient client(port);
        client.send(token());
        client.send(message);
        client.finish();
    }
    {
        std::string message = R"(["/fits.torrent"])";
        message.insert(1, ipc::message_limit - message.size(), ' ');
        RawClient client(port);
        client.send(token());
        client.send(message);
        client.finish();
    }
    const auto list = receiver.receive_for(wait_limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, ipc::ArgumentList{"/fits.torrent"});
}

TEST_F(HandOff, SilentClientIsDroppedAndTheNextServed) {
    RawClient silent(port);
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(ipc::forward_arguments({"/after.torrent"}, port, dir.path()));
    const auto list = receiver.receive_for(wait_limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, ipc::ArgumentList{"/after.torrent"});
}

TEST_F(HandOff, NoTokenFileIsAStartFailureNamingTheFile) {
    TempDir empty;
    auto claim = ipc::claim_or_forward({"x"}, empty.path(), port);
    ASSERT_FALSE(claim);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(claim.error().chain(),
              "Another program is using " + address +
                  ", which Ferrowisp uses to spot a second copy of itself.\n\ncould not listen: Address already in use "
                  "(os error 98)\ncould not read " +
                  ipc::token_path(empty.path()).string() + ": No such file or directory (os error 2)");
}

TEST(Claim, FirstLaunchIsTheInstance) {
    TempDir dir;
    auto probe = ipc::Listener::bind(0);
    ASSERT_TRUE(probe);
    const auto port = probe->port();
    { auto released = std::move(*probe); }
    auto claim = ipc::claim_or_forward({}, dir.path(), port);
    ASSERT_TRUE(claim) << claim.error().chain();
    EXPECT_EQ(claim->outcome, ipc::ClaimOutcome::instance);
    EXPECT_TRUE(fs::exists(ipc::token_path(dir.path())));
    EXPECT_TRUE(ipc::another_instance_running(port));
}

TEST(Claim, PortHeldByAnotherProgramThatDoesNotAccept) {
    TempDir dir;
    // A bound socket that never listens: the port is in use, yet connecting fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    const auto port = ntohs(a.sin_port);
    auto claim = ipc::claim_or_forward({}, dir.path(), port);
    ::close(fd);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().chain(), "Another program is using 127.0.0.1:" + std::to_string(port) +
                                         ", which Ferrowisp uses to spot a second copy of itself.\n\ncould not "
                                         "listen: Address already in use (os error 98)\ncould not connect: "
                                         "Connection refused (os error 111)");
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
