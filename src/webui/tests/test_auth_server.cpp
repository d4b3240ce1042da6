// The authentication layer on a real server over loopback sockets: password
// checks and compatibility logins in parallel, the lock-out of loopback
// clients, and the Host check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <future>

#include "support/own_network.hpp"
#include "support/server_harness.hpp"
#include "temp_dir.hpp"
#include "webui/server/auth_layer.hpp"
#include "webui/server/tls.hpp"

namespace {

using namespace std::chrono_literals;
using webui::RequestContext;
using webui::Response;
using webui_test::Client;
using webui_test::get;
using webui_test::OwnNetwork;
using webui_test::TestServer;
namespace asio = boost::asio;

void test_routes(webui::Router& router) {
    router.add("GET", "/t/ok",
               [](RequestContext&) -> asio::awaitable<Response> { co_return webui::text_response(200, "ok"); });
}

webui::ServeInputs inputs(bool compatibility_api = false) {
    auto in = webui_test::plain_inputs(&test_routes);
    in.settings.qbittorrent_api = compatibility_api;
    return in;
}

std::string login(const std::string& password) {
    const std::string body = "username=admin&password=" + password;
    return "POST /api/v2/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The status and Retry-After of one request sent from the given loopback
// source address on a fresh connection; status 0 when no answer came in time.
struct Status {
    int status = 0;
    std::string retry_after;
    std::string set_cookie;
    std::string body;
};
// An IPv6 source (in a namespace of OwnNetwork) connects to the server on ::1.
int connect_from(const char* source, std::uint16_t port) {
    const bool v6 = std::string_view(source).find(':') != std::string_view::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc = -1;
    if (v6) {
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &yes, sizeof yes);
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, source, &from.sin6_addr);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        to.sin6_addr = in6addr_loopback;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    } else {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Status send_from(const char* source, std::uint16_t port, const std::string& request,
                 std::chrono::milliseconds bound = 10s) {
    const int fd = connect_from(source, port);
    Status out;
    if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + bound;
        while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.size() > 12) {
            out.status = std::stoi(got.substr(9, 3));
            webui_test::Answer a;
            a.head = got.substr(0, got.find("\r\n\r\n"));
            out.retry_after = a.header("Retry-After").value_or("");
            out.set_cookie = a.header("Set-Cookie").value_or("");
            out.body = got.substr(got.find("\r\n\r\n") + 4);
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return out;
}

webui::ServeInputs v6_inputs(bool compatibility_api = false) {
    auto in = inputs(compatibility_api);
    in.listen_address = "[::1]:0";
    return in;
}

std::string get_v6(const std::string& password) {
    std::string request = webui_test::get("/t/ok", password);
    const std::string host = "Host: 127.0.0.1";
    return request.replace(request.find(host), host.size(), "Host: [::1]");
}

TEST(AuthServer, BasicChecksAndCompatibilityLoginsInParallelAreAllAnswered) {
    TestServer server(inputs(true));
    for (int burst = 0; burst < 5; ++burst) {
        std::vector<std::future<std::optional<webui_test::Answer>>> answers;
        for (int n = 0; n < 10; ++n) {
            answers.push_back(std::async(std::launch::async, [&server, n] {
                Client c(server.port());
                c.send(n < 8 ? get("/t/ok") : login("s3cret-pass"));
                return c.answer(5s);
            }));
        }
        for (int n = 0; n < 10; ++n) {
            const auto a = answers[static_cast<std::size_t>(n)].get();
            ASSERT_TRUE(a) << "burst " << burst << ", request " << n << " got no answer within 5 s";
            EXPECT_EQ(a->status, 200);
            EXPECT_EQ(a->body, n < 8 ? "ok" : "Ok.");
        }
    }
}

TEST(AuthServer, EveryLoopbackAddressCountsAsOne) {
    TestServer server(inputs());
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.1.2.3"}) {
        EXPECT_EQ(send_from(source, server.port(), get("/t/ok", "wrong")).status, 401) << source;
    }
    const auto held = send_from("127.0.0.6", server.port(), get("/t/ok"));
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(held.retry_after, "1");
}

// A wait of two seconds that has just begun is announced as 2, not 1: a client
// that waits as told must not come back while still locked out.
TEST(AuthServer, RetryAfterRoundsTheWaitLeftUp) {
    TestServer server(inputs());
    for (int n = 0; n < 5; ++n) {
        ASSERT_EQ(send_from("127.0.0.1", server.port(), get("/t/ok", "wrong")).status, 401) << n;
    }
    std::this_thread::sleep_for(1100ms);
    // The first failure past the limit waits 2 s.
    ASSERT_EQ(send_from("127.0.0.1", server.port(), get("/t/ok", "wrong")).status, 401);
    const auto held = send_from("127.0.0.1", server.port(), get("/t/ok"));
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(held.retry_after, "2");
}

TEST(AuthServer, AFewWrongPasswordsHoldTheOwnerUpForASecond) {
    TestServer server(inputs());
    for (int n = 0; n < 5; ++n) {
        Client c(server.port());
        c.send(get("/t/ok", "wrong"));
        const auto a = c.answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 401);
    }
    std::this_thread::sleep_for(1100ms);
    Client c(server.port());
    c.send(get("/t/ok"));
    const auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
}

// 8,300 /64s filling a small book with lock-outs (malformed headers: no
// password work) cannot switch the lock-out off for a guesser elsewhere.
TEST(AuthServer, AFloodOfLockOutsFromManyNetworksLeavesAGuesserLockedOutAtItsLimit) {
    OwnNetwork net;
    if (!net.ok()) {
        GTEST_SKIP() << "needs a network namespace of its own";
    }
    webui::ServerTuning tuning;
    tuning.failed_login_keys = 64;  // the same as 8,192 keys, with a hundredth of the requests
    TestServer server(v6_inputs(), tuning);
    std::string malformed = get_v6("");
    malformed.insert(malformed.size() - 2, "Authorization: Basic !!!\r\n");
    char source[64];
    for (int n = 0; n < 80; ++n) {
        std::snprintf(source, sizeof source, "2001:db8:%x:%x::1", n / 16, n % 16);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(send_from(source, server.port(), malformed).status, 401) << source;
        }
    }
    // Elsewhere a guesser gets its five tries; inside the flood's prefixes, one.
    for (const auto& [guesser, limit] : {std::pair{"2001:db8:ffff:1::7", 5}, std::pair{"2001:db8:2:ff::7", 1}}) {
        int refused = 0;
        Status last;
        while (refused < 60) {
            last = send_from(guesser, server.port(), get_v6("guess-" + std::to_string(refused)));
            if (last.status != 401) {
                break;
            }
            ++refused;
        }
        EXPECT_EQ(refused, limit) << guesser;
        EXPECT_EQ(last.status, 429) << guesser;
    }
}

// Guesses of the owner's name from many networks hold up neither the owner on
// a network of its own nor a network that has not failed yet with the right
// password; a wrong one from such a network is locked out at once.
TEST(AuthServer, AUserNameGuessedFromManyNetworksDoesNotKeepTheOwnerOut) {
    OwnNetwork net;
    if (!net.ok()) {
        GTEST_SKIP() << "needs a network namespace of its own";
    }
    TestServer server(v6_inputs(true));
    char source[64];
    for (int n = 0; n < 17; ++n) {
        std::snprintf(source, sizeof source, "2001:db8:7:%x::1", n);
        EXPECT_NE(send_from(source, server.port(), get_v6("wrong")).status, 0);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto owner = send_from("2001:db8:9:1::1", server.port(), get_v6("s3cret-pass"), 2s);
    EXPECT_EQ(owner.status, 200);
    EXPECT_LE(std::chrono::steady_clock::now() - start, 2s);
    std::string compat = login("s3cret-pass");
    compat.replace(compat.find("Host: 127.0.0.1"), 15, "Host: [::1]");
    const auto session = send_from("2001:db8:9:2::1", server.port(), compat, 2s);
    EXPECT_EQ(session.status, 200);
    EXPECT_EQ(session.body, "Ok.");
    // A new network's first wrong guess of the name locks it out.
    EXPECT_EQ(send_from("2001:db8:9:3::1", server.port(), get_v6("wrong")).status, 401);
    EXPECT_EQ(send_from("2001:db8:9:3::1", server.port(), get_v6("wrong")).status, 429);
}

// Local programs of another user are another client: a stranger's guesses
// from 127.0.0.2 do not keep the owner on 127.0.0.1 out.
TEST(AuthServer, AnotherLocalUsersGuessesDoNotKeepTheOwnerOut) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a program as another user";
    }
    TestServer server(inputs(true));
    const std::string guess = get("/t/ok", "wrong");
    const std::uint16_t port = server.port();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls here: the parent has threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        for (int n = 0; n < 12; ++n) {
            const int fd = connect_from("127.0.0.2", port);
            if (fd < 0) {
                ::_exit(3);
            }
            ::send(fd, guess.data(), guess.size(), MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            char buf[512];
            if (::poll(&p, 1, 10000) == 1) {
                (void)::recv(fd, buf, sizeof buf, 0);
            }
            ::close(fd);
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int n = 0; n < 3; ++n) {
        const auto basic = send_from("127.0.0.1", port, get("/t/ok"), 2s);
        EXPECT_EQ(basic.status, 200) << n;
        const auto session = send_from("127.0.0.1", port, login("s3cret-pass"), 2s);
        EXPECT_EQ(session.body, "Ok.") << n;
    }
}

std::string with_sid(const std::string& path, const std::string& set_cookie) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + set_cookie.substr(0, set_cookie.find(';')) +
           "\r\n\r\n";
}

// Another local user logging in again and again replaces only its own
// compatibility sessions, never the owner's.
TEST(AuthServer, AnotherLocalUsersLoginsKeepTheOwnersSession) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a program as another user";
    }
    TestServer server(inputs(true));
    const std::uint16_t port = server.port();
    const auto own = send_from("127.0.0.1", port, login("s3cret-pass"));
    ASSERT_EQ(own.body, "Ok.");
    ASSERT_TRUE(own.set_cookie.starts_with("SID=")) << own.set_cookie;
    // An id the server knows reaches the router (404 for a path it lacks); an
    // unknown one is refused first.
    ASSERT_EQ(send_from("127.0.0.1", port, with_sid("/api/v2/none", own.set_cookie)).status, 404);
    const std::string request = login("s3cret-pass");
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls here: the parent has threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        for (int n = 0; n < 40; ++n) {
            const int fd = connect_from("127.0.0.2", port);
            if (fd < 0) {
                ::_exit(3);
            }
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            char buf[512];
            if (::poll(&p, 1, 10000) != 1 || ::recv(fd, buf, sizeof buf, 0) < 12 ||
                std::memcmp(buf + 9, "200", 3) != 0) {
                ::_exit(4);
            }
            ::close(fd);
        }
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(send_from("127.0.0.1", port, with_sid("/api/v2/none", own.set_cookie)).status, 404);
    // The same user's own 40 logins do replace its first.
    for (int n = 0; n < 40; ++n) {
        ASSERT_EQ(send_from("127.0.0.3", port, login("s3cret-pass")).body, "Ok.") << n;
    }
    EXPECT_EQ(send_from("127.0.0.1", port, with_sid("/api/v2/none", own.set_cookie)).status, 403);
}

std::string with_host(const std::string& host) {
    return "GET /t/ok HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: " + webui_test::basic("admin", "s3cret-pass") +
           "\r\n\r\n";
}

TEST(AuthServer, OnlyTheServersOwnNamesAreAnswered) {
    TestServer server(inputs());
    const std::string port = std::to_string(server.port());
    char machine[256] = {};
    ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
    for (const std::string& host :
         std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port, machine}) {
        Client c(server.port());
        c.send(with_host(host));
        const auto a = c.answer();
        ASSERT_TRUE(a) << host;
        EXPECT_EQ(a->body, "ok") << host;
    }
    for (const std::string& host : std::vector<std::string>{"rebound.evil.example:" + port, "localhost.evil.example"}) {
        Client c(server.port());
        c.send(with_host(host));
        const auto a = c.answer();
        ASSERT_TRUE(a) << host;
        EXPECT_EQ(a->status, 421) << host;
        EXPECT_TRUE(a->body.starts_with("this server does not answer to that host name")) << a->body;
    }
}

TEST(AuthServer, TheCertificatesNamesAndTheNameToListenOnAreTheServersNames) {
    // The self-signed certificate names "localhost", the loopback addresses
    // and the machine name it was made with.
    const char* kept = std::getenv("COMPUTERNAME");
    const std::optional<std::string> before = kept != nullptr ? std::optional<std::string>(kept) : std::nullopt;
    ::setenv("COMPUTERNAME", "seedbox-under-test", 1);
    const fw_test::TempDir dir;
    const auto material = webui::tls::load_or_generate(dir.path());
    if (before) {
        ::setenv("COMPUTERNAME", before->c_str(), 1);
    } else {
        ::unsetenv("COMPUTERNAME");
    }
    ASSERT_TRUE(material);
    const auto names = webui::auth::own_host_names(*material, "media.example.org:8443");
    const auto has = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    EXPECT_TRUE(has("seedbox-under-test"));
    EXPECT_TRUE(has("localhost"));
    EXPECT_TRUE(has("media.example.org"));
    // IP literals pass anyway and are not listed.
    EXPECT_FALSE(has("127.0.0.1"));
    EXPECT_FALSE(has("::1"));
    const auto plain = webui::auth::own_host_names(nullptr, "[::1]:8443");
    EXPECT_FALSE(std::find(plain.begin(), plain.end(), "::1") != plain.end());
    EXPECT_FALSE(std::find(plain.begin(), plain.end(), "seedbox-under-test") != plain.end());
}

TEST(AuthServer, TheBasicSchemeInLowerCaseIsAccepted) {
    TestServer server(inputs());
    Client c(server.port());
    c.send("GET /t/ok HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: basic " +
           webui_test::basic("admin", "s3cret-pass").substr(6) + "\r\n\r\n");
    const auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "ok");
}

}  // namespace
