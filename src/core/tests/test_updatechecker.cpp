// The update check: version comparison, links, which settings a check reads,
// the slot's rule, and whole checks against a loopback release feed (newer,
// same, ignored, failing and unusable answers).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/updatechecker.hpp"
#include "database_fixtures.hpp"
#include "loopback_https_server.hpp"
#include "loopback_servers.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/http_client.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using swarmkeep::log::Level;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::Runtime;
using swarmkeep_http::HttpClient;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using swarmkeep_http::testing::LoopbackHttpServer;
using updatechecker::FoundRelease;
using updatechecker::UpdateOutcome;
using updatechecker::UpdateSlot;

// ---------------------------------------------------------------------------
// Pure parts

struct NewerCase {
    const char* name;
    const char* candidate;
    const char* current;
    bool newer;
};

class IsNewer : public ::testing::TestWithParam<NewerCase> {};

TEST_P(IsNewer, ComparesNumericPieces) {
    EXPECT_EQ(updatechecker::is_newer(GetParam().candidate, GetParam().current), GetParam().newer);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, IsNewer,
    ::testing::Values(
        NewerCase{"numbers_not_text", "v0.4.10", "0.4.8", true}, NewerCase{"shorter_but_greater", "0.5", "0.4.8", true},
        NewerCase{"same", "0.4.8", "0.4.8", false}, NewerCase{"same_with_v", "v0.4.8", "0.4.8", false},
        NewerCase{"zero_filled", "0.4.8.0", "0.4.8", false}, NewerCase{"one_more_piece", "0.4.8.1", "0.4.8", true},
        NewerCase{"suffix_reads_as_its_digits", "0.4.8-beta2", "0.4.8", false},
        NewerCase{"upper_case_v_reads_zero", "V1.0", "0.4.8", false}, NewerCase{"many_vs", "vv1.0", "0.4.8", true},
        NewerCase{"older", "0.4.7", "0.4.8", false}, NewerCase{"empty", "", "0.4.8", false},
        NewerCase{"overflowing_piece_reads_zero", "18446744073709551616", "1", false},
        NewerCase{"largest_piece", "18446744073709551615", "1", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ReleaseLink, PackagedInstallsLinkToTheStore) {
    EXPECT_EQ(updatechecker::release_link("https://h/r", std::string("Brantwick.Ferrowisp_8wekyb3d8bbwe")),
              "ms-windows-store://pdp/?PFN=Brantwick.Ferrowisp_8wekyb3d8bbwe");
    EXPECT_EQ(updatechecker::release_link("https://h/r", std::nullopt), "https://h/r");
}

struct AddressCase {
    const char* name;
    const char* text;
    bool https;
};

class HttpsAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(HttpsAddress, OnlyHttpsWithAHost) {
    EXPECT_EQ(updatechecker::is_https_address(GetParam().text), GetParam().https);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, HttpsAddress,
    ::testing::Values(AddressCase{"release_page", "https://github.com/Brantwick/ferrowisp/releases/tag/v0.5.0", true},
                      AddressCase{"upper_case_scheme", "HTTPS://github.com/x", true},
                      AddressCase{"plain_http", "http://github.com/x", false},
                      AddressCase{"script", "javascript:alert(1)", false},
                      AddressCase{"local_file", "file:///etc/passwd", false},
                      AddressCase{"no_host", "https:///path", false},
                      AddressCase{"relative", "/releases/latest", false},
                      AddressCase{"leading_blank", " https://github.com/x", false},
                      AddressCase{"other_scheme", "ms-settings:privacy", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Deliver, AutomaticChecksStoreOnlyFindings) {
    UpdateSlot slot;
    updatechecker::deliver(slot, std::nullopt, "no route to host", false);
    updatechecker::deliver(slot, std::nullopt, std::nullopt, false);
    EXPECT_EQ(slot.take(), std::nullopt);

    updatechecker::deliver(slot, FoundRelease{"0.5.0", "https://h/0.5.0"}, std::nullopt, false);
    updatechecker::deliver(slot, std::nullopt, std::nullopt, true);  // replaces the one not taken
    EXPECT_EQ(slot.take(), (UpdateOutcome{std::nullopt, std::nullopt, true}));
    EXPECT_EQ(slot.take(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Settings a check reads

class UpdateSettings : public ::testing::Test {
protected:
    db_test::TempDir dir;
    core::DatabaseHandle db = db_test::new_profile(dir.path());
    core::Configuration config{db};
};

TEST_F(UpdateSettings, ManualChecksIgnoreTheSettings) {
    core::configuration::set_bool(config, "update_checks.enabled", false);
    core::configuration::set_string(config, "update_checks.ignored_version", "1.0.0");
    EXPECT_EQ(updatechecker::ignored_version_for(config, true), "");
    EXPECT_EQ(updatechecker::ignored_version_for(config, false), std::nullopt);
}

TEST_F(UpdateSettings, AutomaticChecksUseTheIgnoredVersion) {
    EXPECT_EQ(updatechecker::ignored_version_for(config, false), "");
    core::configuration::set_string(config, "update_checks.ignored_version", "1.0.0");
    EXPECT_EQ(updatechecker::ignored_version_for(config, false), "1.0.0");
}

// ---------------------------------------------------------------------------
// Checks against a loopback release feed

class UpdateNet : public ::testing::Test {
protected:
    Runtime rt{2, 1};
    std::shared_ptr<UpdateSlot> slot = std::make_shared<UpdateSlot>();
    swarmkeep::log::Capture logs;

    HttpClient client() {
        swarmkeep_http::ClientOptions options;
        options.user_agent = "Ferrowisp/0.4.8";
        auto c = HttpClient::create(rt.executor(), options);
        EXPECT_TRUE(c.has_value());
        return *c;
    }

    void check(const std::string& url, std::string ignored, bool manual,
               std::optional<std::string> package_family_name = std::nullopt) {
        block_on(rt, updatechecker::check(client(), std::move(ignored), slot, manual,
                                          updatechecker::CheckTarget{url, std::move(package_family_name)}));
    }
};

const char* const k_release_path = "/repos/Brantwick/ferrowisp/releases/latest";

std::string release(const std::string& tag, const std::string& page) {
    return R"({"tag_name":")" + tag + R"(","html_url":")" + page + R"(","prerelease":false})";
}

struct CheckCase {
    const char* name;
    int status;
    std::string body;
    bool manual;
    std::string ignored;
    std::optional<UpdateOutcome> expected;
};

class CheckOutcome : public UpdateNet, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckOutcome, FollowsTheAnswer) {
    const auto& c = GetParam();
    LoopbackHttpServer server([&](const HttpRequestRecord&) { return HttpReply::with(c.status, c.body); });
    check(server.url(k_release_path), c.ignored, c.manual);
    EXPECT_EQ(slot->take(), c.expected);
    ASSERT_EQ(server.request_count(), 1U);
    EXPECT_EQ(server.requests()[0].target, k_release_path);
    EXPECT_EQ(server.requests()[0].header("Accept"), "application/vnd.github+json");
}

const std::string k_page = "https://github.com/Brantwick/ferrowisp/releases/tag/v0.5.0";

UpdateOutcome found(std::string version, std::string link, bool manual) {
    return UpdateOutcome{FoundRelease{std::move(version), std::move(link)}, std::nullopt, manual};
}
UpdateOutcome nothing_new() { return UpdateOutcome{std::nullopt, std::nullopt, true}; }

INSTANTIATE_TEST_SUITE_P(
    Answers, CheckOutcome,
    ::testing::Values(
        CheckCase{"newer_automatic", 200, release("v0.5.0", k_page), false, "", found("0.5.0", k_page, false)},
        CheckCase{"newer_manual", 200, release("v0.4.10", k_page), true, "", found("0.4.10", k_page, true)},
        CheckCase{"same_manual", 200, release("v0.4.8", k_page), true, "", nothing_new()},
        CheckCase{"same_automatic", 200, release("0.4.8", k_page), false, "", std::nullopt},
        CheckCase{"ignored_automatic", 200, release("1.0.0", k_page), false, "1.0.0", std::nullopt},
        CheckCase{"other_than_ignored", 200, release("1.0.1", k_page), false, "1.0.0", found("1.0.1", k_page, false)},
        CheckCase{"missing_tag_manual", 200, R"({"html_url":"https://h/x"})", true, "", nothing_new()},
        CheckCase{"tag_not_text_manual", 200, R"({"tag_name":5})", true, "", nothing_new()},
        CheckCase{"tag_only_vs_manual", 200, release("vvv", k_page), true, "", nothing_new()},
        CheckCase{"not_an_object_manual", 200, "[1,2]", true, "", nothing_new()},
        CheckCase{"no_page_links_home", 200, R"({"tag_name":"v2.0"})", true, "",
                  found("2.0", "https://github.com/Brantwick/ferrowisp", true)},
        CheckCase{"page_not_text_links_home", 200, R"({"tag_name":"v2.0","html_url":7})", true, "",
                  found("2.0", "https://github.com/Brantwick/ferrowisp", true)},
        CheckCase{"plain_http_page_links_home", 200, release("v2.0", "http://github.com/x"), false, "",
                  found("2.0", "https://github.com/Brantwick/ferrowisp", false)},
        CheckCase{"script_page_links_home", 200, release("v2.0", "javascript:alert(1)"), true, "",
                  found("2.0", "https://github.com/Brantwick/ferrowisp", true)},
        CheckCase{"forbidden_automatic", 403, "rate limited", false, "", std::nullopt},
        CheckCase{"not_json_automatic", 200, "<html>", false, "", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(UpdateNet, ErrorStatusOfAManualCheckNamesTheAddress) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::with(404, "missing"); });
    const std::string url = server.url(k_release_path);
    check(url, "", true);
    EXPECT_EQ(slot->take(), (UpdateOutcome{std::nullopt, url + " returned 404 Not Found", true}));
    EXPECT_TRUE(logs.contains(Level::info, "update check: " + url + " returned 404 Not Found"));
}

TEST_F(UpdateNet, AutomaticCheckLogsAnErrorStatusAndStoresNothing) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::with(403, "rate limited"); });
    const std::string url = server.url(k_release_path);
    check(url, "", false);
    EXPECT_EQ(slot->take(), std::nullopt);
    EXPECT_TRUE(logs.contains(Level::info, "update check: " + url + " returned 403 Forbidden"));
}

TEST_F(UpdateNet, ManualCheckReportsABodyThatIsNotJson) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("<html>"); });
    check(server.url(k_release_path), "", true);
    auto outcome = slot->take();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->found, std::nullopt);
    EXPECT_EQ(outcome->error.value_or("").rfind("error decoding response body", 0), 0U);
}

TEST_F(UpdateNet, ManualCheckReportsATransportFailure) {
    std::string url;
    {
        LoopbackHttpServer gone([](const HttpRequestRecord&) { return HttpReply::ok(""); });
        url = gone.url(k_release_path);
    }
    check(url, "", true);
    auto outcome = slot->take();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->found, std::nullopt);
    EXPECT_FALSE(outcome->error.value_or("").empty());
    EXPECT_TRUE(outcome->manual);
}

TEST_F(UpdateNet, PageThatIsNotHttpsIsLoggedAndNeverOffered) {
    LoopbackHttpServer server([](const HttpRequestRecord&) {
        return HttpReply::ok(release("v9.0", "file:///C:/Windows/System32/calc.exe"));
    });
    check(server.url(k_release_path), "", false);
    auto outcome = slot->take();
    ASSERT_TRUE(outcome && outcome->found);
    EXPECT_EQ(outcome->found->link, "https://github.com/Brantwick/ferrowisp");
    EXPECT_TRUE(logs.contains(Level::warn, "file:///C:/Windows/System32/calc.exe"));
    EXPECT_TRUE(logs.contains(Level::info, "update available: 9.0 (https://github.com/Brantwick/ferrowisp)"));
}

TEST_F(UpdateNet, PackagedInstallLinksToTheStoreEvenWithAPage) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok(release("v1.0", k_page)); });
    check(server.url(k_release_path), "", true, "Brantwick.Ferrowisp_x");
    EXPECT_EQ(slot->take(), found("1.0", "ms-windows-store://pdp/?PFN=Brantwick.Ferrowisp_x", true));
}

// ---------------------------------------------------------------------------
// Start

class UpdateStart : public UpdateNet {
protected:
    db_test::TempDir dir;
    core::DatabaseHandle db = db_test::new_profile(dir.path());
    core::Configuration config{db};
    int built = 0;

    void start(bool manual, const std::string& url, std::optional<swarmkeep::base::Error> build_error = std::nullopt) {
        updatechecker::start(
            rt, config, slot, manual,
            [&]() -> swarmkeep::base::Result<HttpClient> {
                ++built;
                if (build_error) {
                    return std::unexpected(*build_error);
                }
                return client();
            },
            updatechecker::CheckTarget{url, std::nullopt});
    }

    std::optional<UpdateOutcome> wait_for_outcome() {
        for (int i = 0; i < 2000; ++i) {
            if (auto outcome = slot->take()) {
                return outcome;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
};

TEST_F(UpdateStart, SwitchedOffAutomaticCheckSendsNothing) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok(release("v9.0", k_page)); });
    core::configuration::set_bool(config, "update_checks.enabled", false);
    start(false, server.url(k_release_path));
    EXPECT_EQ(built, 0);
    EXPECT_EQ(server.request_count(), 0U);
}

TEST_F(UpdateStart, ManualCheckRunsWhileAutomaticChecksAreOff) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok(release("v9.0", k_page)); });
    core::configuration::set_bool(config, "update_checks.enabled", false);
    core::configuration::set_string(config, "update_checks.ignored_version", "9.0");
    start(true, server.url(k_release_path));
    EXPECT_EQ(wait_for_outcome(), found("9.0", k_page, true));
}

TEST_F(UpdateStart, AutomaticCheckFindsANewerRelease) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok(release("v9.0", k_page)); });
    start(false, server.url(k_release_path));
    EXPECT_EQ(wait_for_outcome(), found("9.0", k_page, false));
}

// The form the program uses: the address comes from `update_checks.url`.
class UpdateFromSettings : public UpdateStart {
protected:
    tls_test::LoopbackHttpsServer feed{dir.path(), [](const std::string&) {
                                           return tls_test::HttpsReply{200, release("v9.0", k_page)};
                                       }};

    void start_from_settings(bool manual, std::optional<std::filesystem::path> trusted) {
        updatechecker::start(rt, config, slot, manual, [&, trusted]() -> swarmkeep::base::Result<HttpClient> {
            ++built;
            swarmkeep_http::ClientOptions options;
            options.user_agent = "Ferrowisp/0.4.8";
            if (trusted) {
                options.trusted_certificates = trusted->string();
            }
            return HttpClient::create(rt.executor(), options);
        });
    }
};

TEST_F(UpdateFromSettings, AsksTheReleaseFeedTheSettingNames) {
    EXPECT_EQ(updatechecker::release_endpoint(config), updatechecker::endpoint);
    core::configuration::set_string(config, "update_checks.url", "");
    EXPECT_EQ(updatechecker::release_endpoint(config), updatechecker::endpoint);
    core::configuration::set_string(config, "update_checks.url", feed.url(k_release_path));
    EXPECT_EQ(updatechecker::release_endpoint(config), feed.url(k_release_path));
    start_from_settings(true, feed.certificate());
    EXPECT_EQ(wait_for_outcome(), found("9.0", k_page, true));
    EXPECT_EQ(feed.targets(), std::vector<std::string>{k_release_path});
}

TEST_F(UpdateFromSettings, AFeedWhoseCertificateIsNotTrustedFails) {
    core::configuration::set_string(config, "update_checks.url", feed.url(k_release_path));
    start_from_settings(true, std::nullopt);
    const auto outcome = wait_for_outcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->found, std::nullopt);
    EXPECT_FALSE(outcome->error.value_or("").empty());
    EXPECT_TRUE(feed.targets().empty());
    EXPECT_GE(feed.failed_handshakes(), 1);
}

TEST_F(UpdateFromSettings, AFeedThatIsNotHttpsIsRefusedUnasked) {
    LoopbackHttpServer plain([](const HttpRequestRecord&) { return HttpReply::ok(release("v9.0", k_page)); });
    const std::string url = plain.url(k_release_path);
    core::configuration::set_string(config, "update_checks.url", url);
    start_from_settings(false, std::nullopt);
    EXPECT_EQ(slot->take(), std::nullopt);
    start_from_settings(true, std::nullopt);
    EXPECT_EQ(slot->take(),
              (UpdateOutcome{std::nullopt, "the release address " + url + " is not an https address", true}));
    EXPECT_EQ(built, 0);
    EXPECT_EQ(plain.request_count(), 0U);
    EXPECT_TRUE(logs.contains(Level::warn, url));
}

TEST_F(UpdateStart, ClientThatCannotBeBuiltIsReportedOnlyToManualChecks) {
    const swarmkeep::base::Error error("invalid proxy URL");
    start(false, "http://127.0.0.1:9/", error);
    EXPECT_EQ(slot->take(), std::nullopt);
    start(true, "http://127.0.0.1:9/", error);
    EXPECT_EQ(slot->take(), (UpdateOutcome{std::nullopt, "invalid proxy URL", true}));
    EXPECT_EQ(built, 2);
}

}  // namespace
