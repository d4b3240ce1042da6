// Reading the SOCKS5 proxy URL.
#include "stream_connect/socks_proxy_config.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using swarmkeep::stream_connect::SocksProxyConfig;
using swarmkeep::stream_connect::SocksProxyCredentials;

struct ProxyCase {
    const char* name;
    const char* url;
    std::optional<SocksProxyConfig> config;  // none: an error
    std::string error;                       // the error chain
};

class ParseProxy : public testing::TestWithParam<ProxyCase> {};

TEST_P(ParseProxy, GivesTheSettingOrTheError) {
    const ProxyCase& c = GetParam();
    const auto got = SocksProxyConfig::parse(c.url);
    if (c.config) {
        ASSERT_TRUE(got.has_value()) << got.error().chain();
        EXPECT_EQ(*got, *c.config);
        return;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().chain().substr(0, c.error.size()), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseProxy,
    testing::Values(
        ProxyCase{"plain", "socks5://127.0.0.1:1080", SocksProxyConfig{"127.0.0.1", 1080, std::nullopt}, ""},
        ProxyCase{"with_credentials", "socks5h://alice:s3cret@proxy.example:9050",
                  SocksProxyConfig{"proxy.example", 9050, SocksProxyCredentials{"alice", "s3cret"}}, ""},
        ProxyCase{"escapes_kept", "socks5://al%40ce:p%3Ass@h:1",
                  SocksProxyConfig{"h", 1, SocksProxyCredentials{"al%40ce", "p%3Ass"}}, ""},
        ProxyCase{"user_without_password", "socks5h://alice@proxy.example:9050",
                  SocksProxyConfig{"proxy.example", 9050, std::nullopt}, ""},
        ProxyCase{"scheme_case", "SOCKS5://h:2", SocksProxyConfig{"h", 2, std::nullopt}, ""},
        ProxyCase{"ipv6_host", "socks5://[::1]:1080", SocksProxyConfig{"[::1]", 1080, std::nullopt}, ""},
        ProxyCase{"missing_port", "socks5://127.0.0.1", std::nullopt, "missing port"},
        ProxyCase{"empty_port", "socks5://127.0.0.1:", std::nullopt, "missing port"},
        ProxyCase{"socks4", "socks4://127.0.0.1:1080", std::nullopt, "unsupported proxy URL scheme \"socks4\""},
        ProxyCase{"http", "http://127.0.0.1:8080", std::nullopt, "unsupported proxy URL scheme \"http\""},
        ProxyCase{"no_host", "socks5:/path", std::nullopt, "missing host"},
        ProxyCase{"empty_host", "socks5://:1080", std::nullopt, "missing host"},
        ProxyCase{"not_a_url", "127.0.0.1:1080 x", std::nullopt, "invalid proxy URL: "},
        ProxyCase{"relative", "//h:1", std::nullopt, "invalid proxy URL: "},
        ProxyCase{"port_too_large", "socks5://h:65536", std::nullopt, "invalid proxy URL: "}),
    [](const testing::TestParamInfo<ProxyCase>& p) { return std::string(p.param.name); });

}  // namespace
