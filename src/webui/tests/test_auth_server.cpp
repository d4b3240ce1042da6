// The authentication layer on a real server over loopback sockets: password
// checks and compatibility logins in parallel, the lock-out of loopback
// clients, and the Host check.
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include "support/server_harness.hpp"
#include "temp_dir.hpp"
#include "webui/auth_layer.hpp"
#include "webui/tls.hpp"

namespace {

using namespace std::chrono_literals;
using webui::RequestContext;
using webui::Response;
using webui_test::Client;
using webui_test::get;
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
};
Status send_from(const char* source, std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    Status out;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) {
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
        }
    }
    ::close(fd);
    return out;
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
