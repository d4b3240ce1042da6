// The program's HTTP client from the settings: the proxy address each setting
// combination gives, the user agent on the wire, and requests through a loopback
// SOCKS5 proxy with a login that needs escaping.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bittorrent/http_client.hpp"
#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/migrations.hpp"
#include "loopback_servers.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace configuration = core::configuration;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::Runtime;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using swarmkeep_http::testing::LoopbackHttpServer;
using swarmkeep_http::testing::LoopbackSocksServer;

// A fresh, migrated settings database in a private folder.
class Settings : public ::testing::Test {
protected:
    Settings() {
        std::string pattern = (fs::temp_directory_path() / "fw-http-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_dir = pattern;
        }
    }
    ~Settings() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    core::Configuration config() {
        if (!m_config) {
            auto db = core::database::open(m_dir);
            EXPECT_TRUE(db.has_value());
            core::DatabaseHandle handle(std::move(*db));
            EXPECT_TRUE(core::database::migrate(handle).has_value());
            m_config.emplace(handle);
        }
        return *m_config;
    }

    void proxy(std::int64_t type, const std::string& host, std::int64_t port, const std::string& user = "",
               const std::string& password = "") {
        auto c = config();
        configuration::set_i64(c, "libtorrent.proxy_type", type);
        configuration::set_string(c, "libtorrent.proxy_host", host);
        configuration::set_i64(c, "libtorrent.proxy_port", port);
        configuration::set_string(c, "libtorrent.proxy_username", user);
        configuration::set_string(c, "libtorrent.proxy_password", password);
    }

private:
    fs::path m_dir;
    std::optional<core::Configuration> m_config;
};

struct ProxyCase {
    const char* name;
    std::int64_t type;
    const char* host;
    std::int64_t port;
    const char* user;
    const char* password;
    std::optional<std::string> expected;
};

class ProxyUrl : public Settings, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyUrl, FollowsTheProxySettings) {
    const auto& c = GetParam();
    proxy(c.type, c.host, c.port, c.user, c.password);
    EXPECT_EQ(bittorrent::session::proxy_url(config()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ProxyUrl,
    ::testing::Values(ProxyCase{"none", 0, "127.0.0.1", 1080, "", "", std::nullopt},
                      ProxyCase{"type_1", 1, "proxy.lan", 1080, "u", "p", "socks5h://proxy.lan:1080"},
                      ProxyCase{"type_2", 2, "10.0.0.2", 9050, "", "", "socks5h://10.0.0.2:9050"},
                      ProxyCase{"type_3_with_login", 3, "proxy.lan", 1080, "alice", "s3cret",
                                "socks5h://alice:s3cret@proxy.lan:1080"},
                      ProxyCase{"type_3_login_escaped", 3, "proxy.lan", 1080, "a:b", "p@ss/w rd%",
                                "socks5h://a%3Ab:p%40ss%2Fw%20rd%25@proxy.lan:1080"},
                      ProxyCase{"type_3_empty_login", 3, "proxy.lan", 1080, "", "", "socks5h://:@proxy.lan:1080"},
                      ProxyCase{"ipv6_host", 1, "::1", 1080, "", "", "socks5h://[::1]:1080"},
                      ProxyCase{"bracketed_ipv6_host", 1, "[::1]", 1080, "", "", "socks5h://[::1]:1080"},
                      ProxyCase{"unknown_type", 4, "proxy.lan", 1080, "", "", std::nullopt},
                      ProxyCase{"no_host", 1, "", 1080, "", "", std::nullopt},
                      ProxyCase{"port_zero", 1, "proxy.lan", 0, "", "", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

class BuiltClient : public Settings {
protected:
    Runtime rt{2, 1};
};

TEST_F(BuiltClient, SendsTheProductUserAgent) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("hi"); });
    auto client = bittorrent::session::build_http_client(config(), rt.executor());
    ASSERT_TRUE(client.has_value()) << client.error().chain();
    auto response = block_on(rt, client->get(swarmkeep_http::Request(server.url("/"), 64)));
    ASSERT_TRUE(response.has_value()) << response.error().chain();
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Ferrowisp/0.4.8");
}

TEST_F(BuiltClient, GoesThroughTheProxyWithAnEscapedLogin) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("via proxy"); });
    LoopbackSocksServer socks(std::pair<std::string, std::string>{"al:ice", "p@ss/w rd"});
    proxy(3, "127.0.0.1", socks.port(), "al:ice", "p@ss/w rd");
    auto client = bittorrent::session::build_http_client(config(), rt.executor());
    ASSERT_TRUE(client.has_value()) << client.error().chain();
    const std::string url = "http://localhost:" + std::to_string(server.port()) + "/x";
    auto response = block_on(rt, client->get(swarmkeep_http::Request(url, 64)));
    ASSERT_TRUE(response.has_value()) << response.error().chain();
    EXPECT_EQ(response->body, "via proxy");
    EXPECT_FALSE(socks.saw_bad_login());
    // The name went to the proxy unresolved.
    EXPECT_EQ(socks.targets(), std::vector<std::string>{"localhost:" + std::to_string(server.port())});
}

TEST_F(BuiltClient, RefusedProxyLoginStaysOutOfTheError) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("never"); });
    LoopbackSocksServer socks(std::pair<std::string, std::string>{"alice", "right"});
    proxy(3, "127.0.0.1", socks.port(), "alice", "wr0ng-s3cret");
    auto client = bittorrent::session::build_http_client(config(), rt.executor());
    ASSERT_TRUE(client.has_value()) << client.error().chain();
    auto response = block_on(rt, client->get(swarmkeep_http::Request(server.url("/"), 64)));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(socks.saw_bad_login());
    EXPECT_EQ(response.error().chain().find("wr0ng-s3cret"), std::string::npos) << response.error().chain();
}

TEST_F(BuiltClient, ProxyAddressTheClientRefusesFailsTheBuild) {
    proxy(1, "bad host name", 1080);
    auto client = bittorrent::session::build_http_client(config(), rt.executor());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(swarmkeep_http::errc_of(client.error()), swarmkeep_http::Errc::invalid_proxy);
}

}  // namespace
