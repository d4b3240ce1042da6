// Starting and restarting the web interface from its settings: the refusals in
// their order, the log lines, the self-signed certificate kept across starts
// (seen through openssl s_client), and a restart onto a new port.
#include "webui/server/start.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/settings.hpp"
#include "support/server_harness.hpp"
#include "support/web_service.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

using namespace std::chrono_literals;
namespace settings = core::settings;
namespace log = swarmkeep::log;
using webui_test::Client;

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(("(" + command + ") 2>/dev/null").c_str(), "r");
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) {
        out.append(buf, n);
    }
    ::pclose(p);
    return out;
}

class Start : public testing::Test {
protected:
    webui_test::WebService service;
    std::uint16_t port = webui_test::free_port();
    std::vector<webui::WebServerHandle> running;

    void SetUp() override {
        const auto& c = *service.config;
        settings::webui::enabled.set(c, true);
        settings::webui::password_hash.set(c, webui_test::admin_hash());
        settings::webui::username.set(c, "admin");
        settings::webui::port.set(c, port);
        settings::webui::tls_mode.set(c, "off");
    }
    void TearDown() override {
        for (auto& h : running) {
            h.stop();
        }
    }
    webui::StartResult start() {
        auto result = webui::start(nullptr, service.config, service.profile);
        if (result && *result) {
            running.push_back(**result);
        }
        return result;
    }
    std::string error_of(const webui::StartResult& r) { return r ? std::string("started") : r.error().chain(); }
};

TEST_F(Start, SwitchedOffGivesNoServerAndChecksNothing) {
    settings::webui::enabled.set(*service.config, false);
    settings::webui::password_hash.set(*service.config, "");
    const log::Capture capture;
    const auto result = start();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(Start, NoUsablePasswordHashIsRefused) {
    for (const char* hash : {"", "abc"}) {
        settings::webui::password_hash.set(*service.config, hash);
        EXPECT_EQ(error_of(start()),
                  "the web interface is enabled but has no password set (webui.password_hash is empty). Set one "
                  "before it will listen - an open port here is a remote file manager.")
            << hash;
    }
}

struct BindCase {
    std::string name;
    std::string address;
    bool accepted;
};

class PlainBind : public Start, public testing::WithParamInterface<BindCase> {};

TEST_P(PlainBind, OnlyTheThreeLoopbackTextsWithoutTls) {
    settings::webui::bind_address.set(*service.config, GetParam().address);
    const auto result = start();
    if (GetParam().accepted) {
        ASSERT_TRUE(result && *result) << error_of(result);
    } else {
        EXPECT_EQ(error_of(result), "refusing to serve the web interface without TLS on " + GetParam().address +
                                        " - Basic auth credentials would be sent in clear text. Use webui.tls_mode "
                                        "= self-signed, or bind to 127.0.0.1.");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlainBind,
    testing::Values(BindCase{"ipv4_loopback", "127.0.0.1", true}, BindCase{"localhost", "localhost", true},
                    BindCase{"ipv6_loopback", "::1", true}, BindCase{"any_address", "0.0.0.0", false},
                    BindCase{"localhost_in_capitals", "LOCALHOST", false}, BindCase{"bracketed_ipv6", "[::1]", false},
                    BindCase{"other_loopback", "127.0.0.2", false}, BindCase{"leading_blank", " 127.0.0.1", false}),
    [](const auto& tc) { return tc.param.name; });

TEST_F(Start, ThePasswordIsCheckedBeforeTheAddress) {
    settings::webui::password_hash.set(*service.config, "");
    settings::webui::bind_address.set(*service.config, "0.0.0.0");
    EXPECT_TRUE(error_of(start()).starts_with("the web interface is enabled but has no password set"));
}

TEST_F(Start, CustomModeWithAnEmptyPathTouchesNoFile) {
    settings::webui::tls_mode.set(*service.config, "custom");
    settings::webui::tls_key_path.set(*service.config, "/nonexistent/key.pem");
    EXPECT_EQ(error_of(start()), "webui.tls_mode is 'custom' but webui.tls_cert_path / webui.tls_key_path are empty");
    settings::webui::tls_cert_path.set(*service.config, (service.folder() / "absent.pem").string());
    EXPECT_TRUE(error_of(start()).starts_with("cannot read certificate " + (service.folder() / "absent.pem").string()));
}

TEST_F(Start, ListeningLineForTheIpv6Loopback) {
    settings::webui::bind_address.set(*service.config, "::1");
    const log::Capture capture;
    ASSERT_TRUE(start());
    EXPECT_TRUE(capture.contains(log::Level::info, "web interface listening on http://[::1]:" + std::to_string(port)));
    Client c(port, "::1");
    c.send(webui_test::get("/api/nothing"));
    const auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
}

TEST_F(Start, ListeningLineForTheIpv6AnyAddressIsAUrl) {
    settings::webui::tls_mode.set(*service.config, "self-signed");
    settings::webui::bind_address.set(*service.config, "::");
    const log::Capture capture;
    const auto result = start();
    ASSERT_TRUE(result && *result) << error_of(result);
    EXPECT_TRUE(capture.contains(log::Level::info, "web interface listening on https://[::]:" + std::to_string(port)));
}

TEST_F(Start, APortInUseIsTheBindError) {
    ASSERT_TRUE(start());
    const auto second = webui::start(nullptr, service.config, service.profile);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "cannot bind the web interface to 127.0.0.1:" + std::to_string(port));
}

std::string served_fingerprint(std::uint16_t port) {
    const std::string out = run("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                " -alpn http/1.1 | openssl x509 -noout -fingerprint -sha256");
    const auto eq = out.find('=');
    return eq == std::string::npos ? out : out.substr(eq + 1, 95);
}

TEST_F(Start, SelfSignedOnAnyAddressKeepsItsCertificateAcrossRestarts) {
    settings::webui::tls_mode.set(*service.config, "self-signed");
    settings::webui::bind_address.set(*service.config, "0.0.0.0");
    const log::Capture capture;
    auto first = start();
    ASSERT_TRUE(first && *first) << error_of(first);
    const auto fingerprint = webui::certificate_fingerprint(service.folder() / "webui-cert.pem");
    ASSERT_TRUE(fingerprint);
    EXPECT_TRUE(
        capture.contains(log::Level::info, "web interface listening on https://0.0.0.0:" + std::to_string(port)));
    EXPECT_TRUE(capture.contains(log::Level::info, "web interface certificate SHA-256: " + *fingerprint));
    EXPECT_EQ(served_fingerprint(port), *fingerprint);

    auto again = webui::restart(*first, nullptr, service.config, service.profile);
    running.clear();
    ASSERT_TRUE(again && *again) << error_of(again);
    running.push_back(**again);
    EXPECT_EQ(served_fingerprint(port), *fingerprint);
}

TEST_F(Start, ARestartPicksUpANewPortAndStopsTheOldListener) {
    auto first = start();
    ASSERT_TRUE(first && *first);
    Client idle(port);  // an open connection does not hold the restart up
    const std::uint16_t new_port = webui_test::free_port();
    settings::webui::port.set(*service.config, new_port);
    const auto started = std::chrono::steady_clock::now();
    auto second = webui::restart(*first, nullptr, service.config, service.profile);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    running.clear();
    ASSERT_TRUE(second && *second) << error_of(second);
    running.push_back(**second);
    EXPECT_THROW(Client{port}, std::runtime_error);
    Client c(new_port);
    c.send(webui_test::get("/api/nothing"));
    const auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
    EXPECT_TRUE(idle.closed_within(1s));
}

TEST_F(Start, RestartWhenSwitchedOffStopsAndGivesNoServer) {
    auto first = start();
    ASSERT_TRUE(first && *first);
    settings::webui::enabled.set(*service.config, false);
    auto none = webui::restart(*first, nullptr, service.config, service.profile);
    running.clear();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_THROW(Client{port}, std::runtime_error);
    // With no previous server a restart is a start.
    settings::webui::enabled.set(*service.config, true);
    auto fresh = webui::restart(std::nullopt, nullptr, service.config, service.profile);
    ASSERT_TRUE(fresh && *fresh);
    running.push_back(**fresh);
}

}  // namespace
