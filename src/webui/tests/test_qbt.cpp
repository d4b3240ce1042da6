// The compatibility Web API under /api/v2 over real HTTP: request parameters,
// the frame (login, session cookies, methods, unknown endpoints), and every
// endpoint against a quiet torrent service holding real, paused torrents.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/database.hpp"
#include "core/sqlite.hpp"
#include "support/held_readd.hpp"
#include "support/qbt_client.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"
#include "webui/qbt/qbt.hpp"
#include "webui/qbt/qbt_api.hpp"
#include "webui/qbt/qbt_params.hpp"
#include "webui/qbt/qbt_tags.hpp"
#include "webui/remote/late_adds.hpp"
#include "webui/server/detail/base64.hpp"
#include "webui/server/json_read.hpp"

namespace {

using namespace std::chrono_literals;
using webui_test::Answer;
using webui_test::QbtServer;
namespace fs = std::filesystem;
namespace qbt = webui::qbt;
namespace json = webui::json;

json::Value parse(const Answer& a) {
    auto v = json::parse(a.body);
    EXPECT_TRUE(v) << a.body;
    return v.value_or(json::Value{});
}

// A number member as written, integer or not.
double number(const json::Value& v) {
    switch (v.number) {
    case json::Value::Number::unsigned_integer:
        return static_cast<double>(v.u);
    case json::Value::Number::signed_integer:
        return static_cast<double>(v.i);
    case json::Value::Number::real:
        break;
    }
    return v.d;
}

std::string ascii_upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// --- Parameters

struct ParamCase {
    std::string name;
    std::string query;
    std::string content_type;
    std::string body;
    bool ok;
    std::map<std::string, std::string> values;
    std::size_t files = 0;
};

class QbtParams : public testing::TestWithParam<ParamCase> {};

TEST_P(QbtParams, ReadsQueryAndBodyIntoOneMap) {
    const auto& c = GetParam();
    webui::Request r;
    r.method = "POST";
    r.set_target("/api/v2/x/y" + (c.query.empty() ? std::string() : "?" + c.query));
    if (!c.content_type.empty()) {
        r.headers.add("Content-Type", c.content_type);
    }
    r.body = c.body;
    const auto params = qbt::parse_multipart(r);
    ASSERT_EQ(params.has_value(), c.ok);
    if (!c.ok) {
        return;
    }
    for (const auto& [name, value] : c.values) {
        EXPECT_EQ(params->get(name), value) << name;
    }
    EXPECT_EQ(params->files.size(), c.files);
}

const std::string k_part_a = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nbody-a\r\n";
const std::string k_file =
    "--XyZ\r\ncontent-disposition: form-data; name=\"anything\"; filename=\"x.torrent\"\r\n"
    "Content-Type: application/x-bittorrent\r\n\r\nd4:infoe\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, QbtParams,
    testing::Values(ParamCase{"body_wins_over_query",
                              "a=query&q=1",
                              "application/x-www-form-urlencoded",
                              "a=body",
                              true,
                              {{"a", "body"}, {"q", "1"}}},
                    ParamCase{"plus_escapes_and_broken_escapes", "", "", "n=a+b%20c%zz%4", true, {{"n", "a b c%zz%4"}}},
                    ParamCase{"invalid_utf8_replaced", "", "", "n=%FF", true, {{"n", "\xEF\xBF\xBD"}}},
                    ParamCase{"quoted_boundary",
                              "a=query",
                              "multipart/form-data; boundary=\"XyZ\"",
                              k_part_a + "--XyZ--\r\n",
                              true,
                              {{"a", "body-a"}}},
                    ParamCase{"file_part_with_any_field_name",
                              "",
                              "multipart/form-data; boundary=XyZ",
                              k_part_a + k_file + "--XyZ--",
                              true,
                              {{"a", "body-a"}},
                              1},
                    ParamCase{"missing_closing_dashes", "", "multipart/form-data; boundary=XyZ", k_part_a, false, {}},
                    ParamCase{"part_without_name",
                              "",
                              "multipart/form-data; boundary=XyZ",
                              "--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ--",
                              false,
                              {}},
                    ParamCase{"multipart_without_boundary_is_a_form",
                              "",
                              "multipart/form-data; charset=utf-8",
                              "k=v",
                              true,
                              {{"k", "v"}}}),
    [](const testing::TestParamInfo<ParamCase>& c) { return c.param.name; });

TEST(QbtSplitList, TrimsAndDropsEmptyPieces) {
    EXPECT_EQ(qbt::split_list(" a , ,b,", ','), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(qbt::split_list("x\r\n\r\ny", '\n'), (std::vector<std::string>{"x", "y"}));
}

TEST(QbtSids, EvictsTheOldestBeyond256AndDropsIdleOnes) {
    auto now = std::chrono::steady_clock::time_point(1000h);
    qbt::Sids sids(false, [&] { return now; });
    const std::string first = sids.issue("10.0.0.0");
    EXPECT_EQ(first.size(), 64U);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    for (int n = 1; n < 256; ++n) {
        now += 1s;
        ASSERT_FALSE(sids.issue("10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256)).empty());
    }
    EXPECT_EQ(sids.size(), 256U);
    now += 1s;
    const std::string last = sids.issue("10.0.9.9");
    EXPECT_EQ(sids.size(), 256U);
    EXPECT_FALSE(sids.check(first));
    EXPECT_TRUE(sids.check(last));
    now += 3600s;
    EXPECT_FALSE(sids.check(last));
    sids.remove("unknown");
}

TEST(QbtSids, OneClientsLoginsReplaceOnlyItsOwnSessions) {
    auto now = std::chrono::steady_clock::time_point(1000h);
    qbt::Sids sids(false, [&] { return now; });
    std::vector<std::string> others;
    for (int n = 0; n < 8; ++n) {
        others.push_back(sids.issue("192.0.2." + std::to_string(n)));
    }
    now += 1s;
    const std::string own_first = sids.issue("loopback");
    for (int n = 0; n < 300; ++n) {
        now += 1s;
        ASSERT_FALSE(sids.issue("loopback").empty());
    }
    for (const auto& id : others) {
        EXPECT_TRUE(sids.check(id));
    }
    EXPECT_FALSE(sids.check(own_first));
    EXPECT_EQ(sids.size(), others.size() + qbt::Sids::k_per_owner);
}

TEST(QbtSids, AFullTableMakesRoomAtTheClientHoldingMost) {
    auto now = std::chrono::steady_clock::time_point(1000h);
    qbt::Sids sids(false, [&] { return now; });
    // Eight clients at their share: the table is full.
    std::vector<std::vector<std::string>> held(8);
    for (std::size_t owner = 0; owner < held.size(); ++owner) {
        for (std::size_t n = 0; n < qbt::Sids::k_per_owner; ++n) {
            held[owner].push_back(sids.issue("192.0.2." + std::to_string(owner)));
            now += 1s;
        }
    }
    ASSERT_EQ(sids.size(), qbt::Sids::k_capacity);
    // Every client but the second keeps using its sessions.
    for (std::size_t owner = 0; owner < held.size(); ++owner) {
        for (const auto& id : held[owner]) {
            if (owner != 1) {
                ASSERT_TRUE(sids.check(id));
            }
        }
    }
    // A newcomer's login takes one from a client holding the most (all hold
    // 32): the one used longest ago, the second client's first.
    EXPECT_FALSE(sids.issue("203.0.113.1").empty());
    EXPECT_EQ(sids.size(), qbt::Sids::k_capacity);
    EXPECT_FALSE(sids.check(held[1][0]));
    EXPECT_TRUE(sids.check(held[1][1]));
    // Now the second client holds fewer than the others: a further login
    // takes from one of those.
    EXPECT_FALSE(sids.issue("203.0.113.1").empty());
    EXPECT_EQ(sids.size(), qbt::Sids::k_capacity);
    for (std::size_t n = 1; n < qbt::Sids::k_per_owner; ++n) {
        EXPECT_TRUE(sids.check(held[1][n])) << n;
    }
}

TEST(QbtSids, ASessionInUseStillEndsADayAfterItsLogin) {
    auto now = std::chrono::steady_clock::time_point(1000h);
    qbt::Sids sids(false, [&] { return now; });
    const std::string id = sids.issue("192.0.2.1");
    for (int n = 0; n < 47; ++n) {
        now += 30min;
        ASSERT_TRUE(sids.check(id)) << n;
    }
    now += 30min;  // 24 hours after the login
    EXPECT_FALSE(sids.check(id));
}

// --- One server with a service for the frame and the endpoints

class QbtApi : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new QbtServer();
        ASSERT_FALSE(s_server->login().empty());
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    static QbtServer& api() { return *s_server; }
    static fs::path data() { return api().service.folder() / "data"; }

    // Adds a paused torrent by upload and waits until the list shows it.
    static webui_test::MadeTorrent add_paused(const std::string& name,
                                              const std::vector<std::pair<std::string, std::size_t>>& files,
                                              std::uint64_t seed,
                                              std::vector<std::pair<std::string, std::string>> fields = {},
                                              const std::string& announce = {}) {
        auto made = webui_test::make_torrent(data(), name, files, seed, announce);
        fields.emplace_back("paused", "true");
        fields.emplace_back("savepath", data().string());
        const auto a = api().upload("/torrents/add", fields, {{"torrents", name + ".torrent", made.bytes}});
        EXPECT_EQ(a.body, "Ok.");
        EXPECT_TRUE(wait_until([&] { return api().service.session()->contains(made.info_hash); }, 30s));
        return made;
    }

    static std::vector<std::string> hashes_of(const Answer& a) {
        std::vector<std::string> out;
        for (const auto& row : parse(a).items) {
            out.push_back(row.find("hash")->text);
        }
        return out;
    }

    static QbtServer* s_server;
};

QbtServer* QbtApi::s_server = nullptr;

// --- The torrent state names of the list

struct StateCase {
    const char* name;
    bittorrent::session::TorrentStatus state;
    float progress;
    std::uint64_t download_rate;
    std::uint64_t upload_rate;
    const char* expected;
};

class QbtStateName : public testing::TestWithParam<StateCase> {};

TEST_P(QbtStateName, FollowsTheServiceStateAndOnlyAVerifiedCompleteCheckIsUp) {
    bittorrent::session::TorrentSummary row;
    row.state = GetParam().state;
    row.progress = GetParam().progress;
    row.download_rate = GetParam().download_rate;
    row.upload_rate = GetParam().upload_rate;
    EXPECT_EQ(webui::qbt::state_name(row), GetParam().expected);
}

using Status = bittorrent::session::TorrentStatus;
INSTANTIATE_TEST_SUITE_P(
    States, QbtStateName,
    testing::Values(StateCase{"checking_nothing_verified", Status::CheckingFiles, 0.0F, 0, 0, "checkingDL"},
                    StateCase{"checking_almost_all_verified", Status::CheckingFiles, 0.9999F, 0, 0, "checkingDL"},
                    StateCase{"checking_all_verified", Status::CheckingFiles, 1.0F, 0, 0, "checkingUP"},
                    StateCase{"downloading_without_data_flowing", Status::Downloading, 0.5F, 0, 7, "stalledDL"},
                    StateCase{"downloading", Status::Downloading, 0.5F, 1, 0, "downloading"},
                    StateCase{"metadata", Status::DownloadingMetadata, 0.0F, 5, 0, "metaDL"},
                    StateCase{"stopped_incomplete", Status::DownloadingPaused, 0.5F, 0, 0, "stoppedDL"},
                    StateCase{"seeding_without_data_flowing", Status::Uploading, 1.0F, 3, 0, "stalledUP"},
                    StateCase{"seeding", Status::Uploading, 1.0F, 0, 1, "uploading"},
                    StateCase{"nothing_wanted_seeding", Status::Uploading, 0.0F, 0, 0, "stalledUP"},
                    StateCase{"stopped_complete", Status::UploadingPaused, 1.0F, 0, 0, "stoppedUP"},
                    StateCase{"waiting_for_a_download_slot", Status::DownloadingQueued, 0.5F, 0, 0, "queuedDL"},
                    StateCase{"waiting_for_a_seeding_slot", Status::UploadingQueued, 1.0F, 0, 0, "queuedUP"},
                    StateCase{"error", Status::Error, 1.0F, 0, 0, "error"},
                    StateCase{"unknown", Status::Unknown, 0.0F, 0, 0, "unknown"}),
    [](const testing::TestParamInfo<StateCase>& c) { return std::string(c.param.name); });

struct FrameCase {
    std::string name;
    std::string method;
    std::string path;
    bool with_cookie;
    int status;
    std::string body;
};

class QbtFrame : public QbtApi, public testing::WithParamInterface<FrameCase> {};

TEST_P(QbtFrame, AnswersWithTheStatusAndTextOfTheTable) {
    const auto& c = GetParam();
    std::map<std::string, std::string> headers;
    if (c.with_cookie) {
        headers["Cookie"] = "theme=dark; SID=" + api().sid;
    }
    const auto a = webui_test::http(api().port(), c.method, c.path, headers);
    EXPECT_EQ(a.status, c.status);
    if (c.method != "HEAD") {
        EXPECT_EQ(a.body, c.body);
    }
    if (!c.body.empty() && c.status != 403) {
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=UTF-8");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QbtFrame,
    testing::Values(
        FrameCase{"version_by_get", "GET", "/api/v2/app/version", true, 200, "v5.0.2"},
        FrameCase{"version_by_post", "POST", "/api/v2/app/version", true, 200, "v5.0.2"},
        FrameCase{"version_by_head", "HEAD", "/api/v2/app/version", true, 200, ""},
        FrameCase{"webapi_version", "GET", "/api/v2/app/webapiVersion", true, 200, "2.11.2"},
        FrameCase{"put_is_not_allowed", "PUT", "/api/v2/app/version", true, 405, "Method Not Allowed"},
        FrameCase{"login_by_get", "GET", "/api/v2/auth/login", true, 405, "Method Not Allowed"},
        FrameCase{"post_only_action_by_get", "GET", "/api/v2/torrents/pause", true, 405, "Method Not Allowed"},
        FrameCase{"unknown_pair_by_get", "GET", "/api/v2/app/shutdown", true, 405, "Method Not Allowed"},
        FrameCase{"unknown_pair_by_post", "POST", "/api/v2/app/shutdown", true, 404, "Not Found"},
        FrameCase{"scope_compares_case", "POST", "/api/v2/App/version", true, 404, "Not Found"},
        FrameCase{"properties_of_unknown_hash", "GET",
                  "/api/v2/torrents/properties?hash=0000000000000000000000000000000000000000", true, 404, "Not Found"},
        FrameCase{"no_cookie_no_authorization", "GET", "/api/v2/app/version", false, 403, "Forbidden"},
        FrameCase{"set_preferences_by_post", "POST", "/api/v2/app/setPreferences", true, 200, ""},
        FrameCase{"speed_mode_off", "GET", "/api/v2/transfer/speedLimitsMode", true, 200, "0"},
        FrameCase{"download_limit_off", "GET", "/api/v2/transfer/downloadLimit", true, 200, "0"}),
    [](const testing::TestParamInfo<FrameCase>& c) { return c.param.name; });

TEST_F(QbtApi, LoginIssuesDistinctCookiesLiveSidSkipsTheCheckAndLogoutEndsIt) {
    QbtServer& s = api();
    const auto a = webui_test::http(s.port(), "POST", "/api/v2/auth/login",
                                    {{"Content-Type", "application/x-www-form-urlencoded"}},
                                    webui_test::form({{"username", "admin"}, {"password", "s3cret-pass"}}));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "Ok.");
    const auto cookie = a.header("Set-Cookie").value_or("");
    ASSERT_EQ(cookie.size(), 4 + 64 + std::string("; HttpOnly; Path=/; SameSite=Strict").size()) << cookie;
    EXPECT_TRUE(cookie.ends_with("; HttpOnly; Path=/; SameSite=Strict"));
    const std::string other = cookie.substr(4, 64);
    EXPECT_NE(other, s.sid);

    // A login that carries a live cookie is answered without a new one.
    const auto again = webui_test::http(s.port(), "POST", "/api/v2/auth/login", {{"Cookie", "SID=" + other}});
    EXPECT_EQ(again.body, "Ok.");
    EXPECT_FALSE(again.header("Set-Cookie"));

    const auto out = webui_test::http(s.port(), "POST", "/api/v2/auth/logout", {{"Cookie", "SID=" + other}});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.header("Set-Cookie"), "SID=; HttpOnly; Path=/; Max-Age=0");
    EXPECT_EQ(webui_test::http(s.port(), "GET", "/api/v2/app/version", {{"Cookie", "SID=" + other}}).status, 403);
    // The first client's cookie still works.
    EXPECT_EQ(s.get("/app/version").body, "v5.0.2");
}

TEST_F(QbtApi, CredentialsInTheQueryStringAreNotTaken) {
    const auto a =
        webui_test::http(api().port(), "POST", "/api/v2/auth/login?username=admin&password=s3cret-pass",
                         {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", "x"}}, "");
    EXPECT_EQ(a.body, "Fails.");
    EXPECT_FALSE(a.header("Set-Cookie"));
}

TEST(QbtLogin, FailuresShareTheLockoutBookAndThenEvenTheRightPasswordIsBanned) {
    QbtServer s(false);
    const auto attempt = [&](const std::string& password) {
        return webui_test::http(s.port(), "POST", "/api/v2/auth/login",
                                {{"Content-Type", "application/x-www-form-urlencoded"}},
                                webui_test::form({{"username", "admin"}, {"password", password}}));
    };
    EXPECT_EQ(attempt("wrong").body, "Fails.");
    // A failed Basic check of the web interface counts in the same book.
    EXPECT_EQ(webui_test::http(s.port(), "GET", "/api/v2/app/version",
                               {{"Authorization", webui_test::basic("admin", "nope")}})
                  .status,
              401);
    EXPECT_EQ(attempt("wrong").body, "Fails.");
    const auto banned = attempt("s3cret-pass");
    EXPECT_EQ(banned.status, 403);
    EXPECT_EQ(banned.body, "Your IP address has been banned after too many failed authentication attempts.");
}

TEST_F(QbtApi, TorrentListFiltersSortsAndPages) {
    QbtServer& s = api();
    ASSERT_EQ(s.post("/torrents/createCategory", {{"category", "Shows"}}).status, 200);
    const auto one = add_paused("alpha.bin", {{"alpha.bin", 40000}}, 1, {{"category", "shows"}});
    const auto album = add_paused("Album", {{"CD1/01.flac", 20000}, {"CD1/02.flac", 30000}}, 2);
    const auto three = add_paused("Beta.bin", {{"Beta.bin", 1000}}, 3, {{"tags", " red , ,blue"}});
    ASSERT_TRUE(wait_until(
        [&] {
            return s.get("/torrents/info", {{"hashes", three.info_hash}, {"tag", "blue"}}).body.find(three.info_hash) !=
                   std::string::npos;
        },
        20s));

    struct Case {
        std::vector<std::pair<std::string, std::string>> query;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> mine = {one.info_hash, album.info_hash, three.info_hash};
    const auto only_mine = [&](std::vector<std::string> got) {
        std::erase_if(got, [&](const std::string& h) { return std::find(mine.begin(), mine.end(), h) == mine.end(); });
        return got;
    };
    const std::vector<Case> cases = {
        {{{"hashes", ascii_upper(one.info_hash) + "|" + three.info_hash}}, {one.info_hash, three.info_hash}},
        {{{"hashes", ""}}, {}},
        {{{"hashes", "all"}}, {}},
        {{{"category", "Shows"}}, {one.info_hash}},
        {{{"category", "shows"}}, {}},
        {{{"tag", "red"}}, {three.info_hash}},
        {{{"filter", "paused"}, {"sort", "name"}}, {album.info_hash, one.info_hash, three.info_hash}},
        {{{"filter", "downloading"}, {"sort", "name"}, {"reverse", "TRUE"}},
         {three.info_hash, one.info_hash, album.info_hash}},
        {{{"filter", "seeding"}}, {}},
        {{{"sort", "size"}, {"hashes", one.info_hash + "|" + album.info_hash}}, {one.info_hash, album.info_hash}},
        {{{"sort", "name"},
          {"hashes", one.info_hash + "|" + album.info_hash + "|" + three.info_hash},
          {"offset", "-2"},
          {"limit", "1"}},
         {one.info_hash}},
        {{{"sort", "name"}, {"hashes", one.info_hash + "|" + album.info_hash}, {"offset", "abc"}, {"limit", "x"}},
         {album.info_hash, one.info_hash}},
        {{{"hashes", one.info_hash}, {"offset", "10"}}, {}},
    };
    for (const auto& c : cases) {
        const auto a = s.get("/torrents/info", c.query);
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Type"), "application/json");
        EXPECT_EQ(only_mine(hashes_of(a)), c.expected) << webui_test::form(c.query);
    }

    // The members of one row.
    const auto rows = parse(s.get("/torrents/info", {{"hashes", album.info_hash}}));
    ASSERT_EQ(rows.items.size(), 1U);
    const auto& row = rows.items.front();
    EXPECT_EQ(row.members.size(), 57U);
    for (std::size_t n = 1; n < row.members.size(); ++n) {
        EXPECT_LT(row.members[n - 1].name, row.members[n].name);
    }
    EXPECT_EQ(row.find("state")->text, "stoppedDL");
    EXPECT_EQ(row.find("save_path")->text, data().string());
    EXPECT_EQ(row.find("content_path")->text, (data() / "Album").string());
    EXPECT_EQ(row.find("root_path")->text, (data() / "Album").string());
    EXPECT_EQ(row.find("total_size")->u, 50000U);
    EXPECT_EQ(row.find("completion_on")->i, -1);
    EXPECT_EQ(row.find("seeding_time")->u, 0U);
    EXPECT_EQ(row.find("ratio_limit")->d, -2.0);
    EXPECT_EQ(row.find("max_ratio")->d, -1.0);
    EXPECT_EQ(row.find("seeding_time_limit")->i, -2);
    EXPECT_TRUE(row.find("has_metadata")->boolean);
    EXPECT_EQ(row.find("magnet_uri")->text, "magnet:?xt=urn:btih:" + album.info_hash + "&dn=Album");
    const auto single = parse(s.get("/torrents/info", {{"hashes", one.info_hash}})).items.at(0);
    EXPECT_EQ(single.find("content_path")->text, (data() / "alpha.bin").string());
    EXPECT_EQ(single.find("root_path")->text, "");
    EXPECT_EQ(single.find("category")->text, "Shows");

    // Details of the album.
    const auto files = parse(s.get("/torrents/files", {{"hash", ascii_upper(album.info_hash)}}));
    ASSERT_EQ(files.items.size(), 2U);
    EXPECT_EQ(files.items[0].find("name")->text, "Album/CD1/01.flac");
    EXPECT_EQ(files.items[1].find("size")->u, 30000U);
    EXPECT_EQ(files.items[0].find("priority")->u, 1U);
    EXPECT_EQ(files.items[0].find("piece_range")->items.size(), 2U);
    const auto props = parse(s.get("/torrents/properties", {{"hash", album.info_hash}}));
    EXPECT_EQ(props.members.size(), 43U);
    EXPECT_EQ(props.find("total_size")->u, 50000U);
    EXPECT_EQ(props.find("completion_date")->i, -1);
    EXPECT_FALSE(props.find("time_active"));
    EXPECT_EQ(parse(s.get("/torrents/trackers", {{"hash", album.info_hash}})).items.size(), 0U);
}

TEST_F(QbtApi, ATorrentWithoutDataIsNeverListedCompleteWhileItIsChecked) {
    QbtServer& s = api();
    // Many files, so that giving them their lengths keeps the check's end in view.
    std::vector<std::pair<std::string, std::size_t>> files;
    for (int i = 0; i < 200; ++i) {
        files.emplace_back("part" + std::to_string(i) + ".bin", 3000 + i);
    }
    const auto made = webui_test::make_torrent(api().service.folder() / "made", "Unfetched", files, 19);
    const fs::path empty = data() / "nothing-here";
    const auto added =
        s.upload("/torrents/add", {{"savepath", empty.string()}}, {{"torrents", "Unfetched.torrent", made.bytes}});
    ASSERT_EQ(added.body, "Ok.");
    const auto until = std::chrono::steady_clock::now() + 2s;
    std::size_t seen = 0;
    std::string last_state;
    while (std::chrono::steady_clock::now() < until) {
        const auto rows = parse(s.get("/torrents/info", {{"hashes", made.info_hash}}));
        for (const auto& row : rows.items) {
            ++seen;
            last_state = row.find("state")->text;
            ASSERT_LT(number(*row.find("progress")), 1.0) << last_state << " after " << seen << " rows";
            ASSERT_EQ(number(*row.find("amount_left")), number(*row.find("size"))) << last_state;
            ASSERT_EQ(number(*row.find("completed")), 0.0) << last_state;
            ASSERT_FALSE(last_state.ends_with("UP") || last_state == "uploading") << last_state;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(seen, 10U);
    EXPECT_EQ(last_state, "stalledDL");
    EXPECT_EQ(s.post("/torrents/delete", {{"hashes", made.info_hash}, {"deleteFiles", "true"}}).status, 200);
}

// A client that tries an add again (its first try's answer was lost, or a crash
// left the torrent without what the form asked for) gets everything the form
// asks for on the torrent that is there: its category as well as its tags and
// share limits.
TEST_F(QbtApi, AnAddOfATorrentThatIsThereAlreadyGivesItTheFormsCategoryTagsAndLimits) {
    QbtServer& s = api();
    const auto t = add_paused("Retried", {{"retried.bin", 30000}}, 21);
    const auto again = s.upload("/torrents/add",
                                {{"paused", "true"},
                                 {"savepath", data().string()},
                                 {"category", "Retry-cat"},
                                 {"tags", "retry-tag"},
                                 {"ratioLimit", "1.25"}},
                                {{"torrents", "Retried.torrent", t.bytes}});
    EXPECT_EQ(again.body, "Ok.");
    const auto row = parse(s.get("/torrents/info", {{"hashes", t.info_hash}})).items.at(0);
    EXPECT_EQ(row.find("category")->text, "Retry-cat");
    EXPECT_EQ(row.find("tags")->text, "retry-tag");
    EXPECT_EQ(row.find("ratio_limit")->d, 1.25);
    EXPECT_EQ(s.post("/torrents/delete", {{"hashes", t.info_hash}, {"deleteFiles", "true"}}).status, 200);
}

// A move that would land on a file already there, or among the client's own
// files, is answered as refused, and no torrent of the selection moves.
TEST_F(QbtApi, SetLocationOntoTakenFilesIsRefusedAndMovesNothing) {
    QbtServer& s = api();
    const auto free = add_paused("Epsilon", {{"e/one.bin", 3000}, {"two.bin", 1000}}, 11);
    const auto blocked = add_paused("Zeta", {{"z/one.bin", 2000}, {"three.bin", 1000}}, 12);
    const fs::path file = api().service.folder() / "a-file";
    std::ofstream(file) << "x";
    const auto onto_file = s.post("/torrents/setLocation", {{"hashes", free.info_hash}, {"location", file.string()}});
    EXPECT_EQ(onto_file.status, 409);
    EXPECT_EQ(onto_file.body, file.string() + " is not a folder");
    // Nor into the client's own files.
    const fs::path plugins = api().service.folder() / "plugins";
    const auto among_own =
        s.post("/torrents/setLocation", {{"hashes", free.info_hash}, {"location", plugins.string()}});
    EXPECT_EQ(among_own.status, 409);
    EXPECT_TRUE(among_own.body.starts_with("refusing to move Epsilon: ")) << among_own.body;
    EXPECT_TRUE(among_own.body.ends_with(" would be saved among the client's own files")) << among_own.body;
    EXPECT_FALSE(fs::exists(plugins / "e"));
    // The torrent's files keep their places below the new folder.
    const fs::path target = api().service.folder() / "moved";
    const fs::path taken = target / "three.bin";
    fs::create_directories(target);
    std::ofstream(taken) << "someone else's";
    const std::string both = free.info_hash + "|" + blocked.info_hash;
    const auto refused = s.post("/torrents/setLocation", {{"hashes", both}, {"location", target.string()}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, taken.string() + " already exists");
    for (const auto& [h, name] : {std::pair{free.info_hash, "Epsilon"}, std::pair{blocked.info_hash, "Zeta"}}) {
        EXPECT_EQ(s.service.session()->torrent(h)->save_path, (data() / name).string()) << h;
    }
    EXPECT_TRUE(fs::is_regular_file(data() / "Epsilon" / "e" / "one.bin"));
    EXPECT_TRUE(fs::is_regular_file(data() / "Zeta" / "three.bin"));
    EXPECT_FALSE(fs::exists(target / "e"));
    EXPECT_EQ(fs::file_size(taken), std::string("someone else's").size());
    for (const auto& h : {free.info_hash, blocked.info_hash}) {
        EXPECT_EQ(s.post("/torrents/delete", {{"hashes", h}, {"deleteFiles", "true"}}).status, 200);
    }
}

// A tracker change re-adds the torrent, which is out of the engine meanwhile and
// lists no files: a priority asked then is not refused as naming no file, but set
// once the torrent is back, behind the tracker change.
TEST_F(QbtApi, AFilePriorityAskedWhileATrackerChangeReaddsTheTorrentIsSet) {
    QbtServer& s = api();
    const auto t = add_paused("Theta", {{"t/one.bin", 20000}, {"two.bin", 5000}}, 13);
    const std::string h = t.info_hash;
    const swarmkeep::log::Capture capture;
    auto readd = std::make_unique<bittorrent::testing::HeldReadd>(*s.service.session(), h);
    ASSERT_TRUE(readd->held());
    const std::string tracker = "http://127.0.0.1:1/announce";
    ASSERT_EQ(s.post("/torrents/addTrackers", {{"hash", h}, {"urls", tracker}}).status, 200);
    auto asked = std::async(std::launch::async, [&] {
        return s.post("/torrents/filePrio", {{"hash", h}, {"id", "1"}, {"priority", "7"}});
    });
    // Let the re-add go on once the request waits for it (or has been answered).
    EXPECT_TRUE(wait_until(
        [&] {
            return capture.contains(swarmkeep::log::Level::debug, h + " waits for the end of its re-add") ||
                   asked.wait_for(0s) == std::future_status::ready;
        },
        30s));
    readd.reset();
    ASSERT_EQ(asked.wait_for(60s), std::future_status::ready);
    const auto answer = asked.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, "");
    const auto priority_of_two = [&]() -> std::optional<std::uint64_t> {
        const auto files = parse(s.get("/torrents/files", {{"hash", h}}));
        if (files.items.size() != 2) {
            return std::nullopt;
        }
        return files.items.at(1).find("priority")->u;
    };
    EXPECT_TRUE(wait_until([&] { return priority_of_two() == 7U; }, 30s)) << priority_of_two().value_or(99);
    EXPECT_TRUE(wait_until(
        [&] {
            return s.get("/torrents/trackers", {{"hash", h}}).body.find(tracker) != std::string::npos;
        },
        30s));
    EXPECT_EQ(s.post("/torrents/delete", {{"hashes", h}, {"deleteFiles", "true"}}).status, 200);
}

// A compatibility action, its form and the answer it must get.
struct ActionCase {
    std::string action;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string body;
};

void expect_answers(QbtServer& s, const std::vector<ActionCase>& cases) {
    for (const auto& c : cases) {
        const auto a = s.post(c.action, c.fields);
        const std::string form = webui_test::form(c.fields).substr(0, 200);
        EXPECT_EQ(a.status, c.status) << c.action << " " << form << ": " << a.body;
        EXPECT_EQ(a.body, c.body) << c.action << " " << form;
    }
}

TEST_F(QbtApi, ActionsCheckTheirParametersAndAct) {
    QbtServer& s = api();
    const auto t = add_paused("Gamma", {{"a/one.bin", 20000}, {"two.bin", 5000}}, 7);
    const std::string h = t.info_hash;
    const std::vector<ActionCase> cases = {
        {"/torrents/setLocation", {{"hashes", h}, {"location", "  "}}, 400, "Save path cannot be empty"},
        {"/torrents/setLocation", {{"hashes", h}, {"location", "relative/dir"}}, 400, "Save path must be absolute"},
        {"/torrents/setLocation",
         {{"hashes", h}, {"location", "/tmp/../etc"}},
         400,
         "Save path must not lead out of its folder"},
        {"/torrents/add", {{"savepath", "rel"}}, 400, "Save path must be absolute"},
        {"/torrents/add",
         {{"savepath", std::string("/tmp\0/x", 7)}},
         400,
         "Save path must not contain a NUL character"},
        {"/torrents/setLocation",
         {{"hashes", h}, {"location", std::string("/tmp\0/x", 7)}},
         400,
         "Save path must not contain a NUL character"},
        {"/torrents/createCategory",
         {{"category", "Cut"}, {"savePath", std::string("/tmp\0/x", 7)}},
         400,
         "Save path must not contain a NUL character"},
        {"/torrents/add",
         {{"urls", "magnet:?xt=urn:btih:" + std::string(40, 'c')}, {"ratioLimit", "lots"}},
         400,
         "ratioLimit must be a number"},
        {"/torrents/add",
         {{"urls", "magnet:?xt=urn:btih:" + std::string(40, 'c')}, {"seedingTimeLimit", "1.5"}},
         400,
         "seedingTimeLimit must be a whole number of minutes"},
        {"/torrents/add", {{"urls", "http://127.0.0.1:1/x.torrent"}}, 200, "Fails."},
        {"/torrents/setCategory", {{"hashes", h}, {"category", "NoSuch"}}, 409, "Category does not exist"},
        {"/torrents/setShareLimits", {{"hashes", h}, {"ratioLimit", "1"}}, 400, "Bad Request"},
        {"/torrents/rename", {{"hash", h}, {"name", "   "}}, 409, "Incorrect torrent name"},
        {"/torrents/rename", {{"hash", "ffff"}, {"name", "x"}}, 404, "Not Found"},
        {"/torrents/renameFolder",
         {{"hash", h}, {"oldPath", "Other"}, {"newPath", "New"}},
         409,
         "Only the torrent's top folder can be renamed"},
        {"/torrents/renameFolder",
         {{"hash", h}, {"oldPath", "Gamma"}, {"newPath", "../Escape"}},
         409,
         "../Escape is not a folder name"},
        {"/torrents/filePrio", {{"hash", h}, {"id", "0"}, {"priority", "2"}}, 400, "Priority is not valid"},
        {"/torrents/filePrio", {{"hash", h}, {"id", "0|x"}, {"priority", "6"}}, 400, "File IDs must be integers"},
        {"/torrents/filePrio", {{"hash", h}, {"id", "9"}, {"priority", "6"}}, 409, "File ID not found"},
        {"/torrents/filePrio", {{"hash", "ffff"}, {"id", "0"}, {"priority", "6"}}, 404, "Not Found"},
        {"/torrents/editTracker",
         {{"hash", h}, {"url", "http://nowhere/a"}, {"newUrl", "http://x/a"}},
         409,
         "Tracker not found or new URL invalid"},
        {"/torrents/createCategory", {{"category", " "}}, 400, "Category cannot be empty"},
        {"/torrents/createCategory", {{"category", "Films"}, {"savePath", "rel"}}, 400, "Save path must be absolute"},
        {"/torrents/editCategory", {{"category", "NoSuch"}}, 409, "Category editing failed"},
        {"/torrents/filePrio", {{"hash", h}, {"id", "1"}, {"priority", "6"}}, 200, ""},
        {"/torrents/setShareLimits",
         {{"hashes", " " + ascii_upper(h) + " "}, {"ratioLimit", "1.5"}, {"seedingTimeLimit", "60"}},
         200,
         ""},
        {"/torrents/rename", {{"hash", h}, {"name", "  Gamma Renamed "}}, 200, ""},
        {"/torrents/createCategory", {{"category", "Films"}, {"savePath", data().string()}}, 200, ""},
        {"/torrents/createCategory", {{"category", "films"}}, 409, "Category name is invalid"},
        {"/torrents/setCategory", {{"hashes", h}, {"category", "FILMS"}}, 200, ""},
        {"/torrents/createTags", {{"tags", "t1, t2"}}, 200, ""},
        {"/torrents/addTags", {{"hashes", h}, {"tags", "t1,t3"}}, 200, ""},
        {"/transfer/setSpeedLimitsMode", {{"mode", "1"}}, 200, ""},
    };
    expect_answers(s, cases);
    const auto row = parse(s.get("/torrents/info", {{"hashes", h}})).items.at(0);
    EXPECT_EQ(row.find("ratio_limit")->d, 1.5);
    EXPECT_EQ(row.find("max_ratio")->d, 1.5);
    EXPECT_EQ(row.find("seeding_time_limit")->u, 60U);
    EXPECT_EQ(row.find("name")->text, "Gamma Renamed");
    EXPECT_EQ(row.find("category")->text, "Films");
    EXPECT_EQ(row.find("tags")->text, "t1, t3");

    const auto files = parse(s.get("/torrents/files", {{"hash", h}}));
    EXPECT_EQ(files.items.at(1).find("priority")->u, 6U);
    EXPECT_EQ(s.get("/transfer/speedLimitsMode").body, "1");
    EXPECT_EQ(s.post("/transfer/toggleSpeedLimitsMode").status, 200);
    EXPECT_EQ(s.get("/transfer/speedLimitsMode").body, "0");
    const auto categories = parse(s.get("/torrents/categories"));
    ASSERT_TRUE(categories.find("Films"));
    EXPECT_EQ(categories.find("Films")->find("savePath")->text, data().string());

    // Share limits -2 clear the own limits, -1 store "no limit".
    ASSERT_EQ(
        s.post("/torrents/setShareLimits", {{"hashes", h}, {"ratioLimit", "-1"}, {"seedingTimeLimit", "-1"}}).status,
        200);
    auto after = parse(s.get("/torrents/info", {{"hashes", h}})).items.at(0);
    EXPECT_EQ(after.find("ratio_limit")->d, -1.0);
    EXPECT_EQ(after.find("seeding_time_limit")->i, -1);
    ASSERT_EQ(
        s.post("/torrents/setShareLimits", {{"hashes", h}, {"ratioLimit", "-2"}, {"seedingTimeLimit", "-2"}}).status,
        200);
    after = parse(s.get("/torrents/info", {{"hashes", h}})).items.at(0);
    EXPECT_EQ(after.find("ratio_limit")->d, -2.0);

    EXPECT_EQ(s.post("/torrents/removeTags", {{"hashes", h}}).status, 200);
    EXPECT_EQ(parse(s.get("/torrents/info", {{"hashes", h}})).items.at(0).find("tags")->text, "");
    EXPECT_EQ(s.post("/torrents/deleteTags", {{"tags", "t1,t2,t3"}}).status, 200);
    EXPECT_EQ(s.post("/torrents/removeCategories", {{"categories", "films\nNoSuch"}}).status, 200);
    EXPECT_FALSE(parse(s.get("/torrents/categories")).find("Films"));

    // New trackers get tiers of their own. The service then adds the torrent
    // back to the engine with its new list, so the answers are polled.
    ASSERT_EQ(
        s.post("/torrents/addTrackers", {{"hash", h}, {"urls", "http://127.0.0.1:1/a\nudp://127.0.0.1:2"}}).status,
        200);
    json::Value trackers;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto a = s.get("/torrents/trackers", {{"hash", h}});
            if (a.status != 200) {
                return false;
            }
            trackers = parse(a);
            return trackers.items.size() == 2;
        },
        20s));
    EXPECT_EQ(trackers.items[0].find("tier")->u, 0U);
    EXPECT_EQ(trackers.items[0].find("url")->text, "http://127.0.0.1:1/a");
    EXPECT_EQ(trackers.items[1].find("tier")->u, 1U);
    EXPECT_EQ(trackers.items[1].find("url")->text, "udp://127.0.0.1:2");
    EXPECT_EQ(trackers.items[1].find("status")->u, 1U);
    EXPECT_EQ(trackers.items[1].find("num_seeds")->i, -1);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto rows = parse(s.get("/torrents/info", {{"hashes", h}}));
            return rows.items.size() == 1 && rows.items[0].find("trackers_count")->u == 2;
        },
        20s));
    // Deleting without deleteFiles keeps the data.
    EXPECT_TRUE(wait_until(
        [&] {
            EXPECT_EQ(s.post("/torrents/delete", {{"hashes", h}}).status, 200);
            return wait_until([&] { return !s.service.session()->contains(h); }, 3s);
        },
        20s));
    EXPECT_TRUE(fs::exists(data() / "Gamma" / "two.bin"));
}

// A JSON whole number: the reader keeps one that is not negative as unsigned.
std::int64_t whole(const json::Value* v) {
    return v->number == json::Value::Number::unsigned_integer ? static_cast<std::int64_t>(v->u) : v->i;
}

// "Ok." comes once the torrents are stored with their tags and own share
// limits, so the list read right after the answer shows all of them.
// Values that name no folder the client has, or that no setting can hold, are
// refused with a clear answer, and nothing is stored.
// Several hashes move as one selection, in their queue order whatever order
// they are given in: a block of neighbours moves by one place as one.
TEST_F(QbtApi, IncreaseAndDecreasePrioMoveSeveralHashesAsOneBlock) {
    QbtServer& s = api();
    std::vector<std::string> hashes;
    for (const char* name : {"QueueA", "QueueB", "QueueC", "QueueD"}) {
        const std::string file = std::string(name) + ".bin";
        hashes.push_back(add_paused(name, {{file, 3000}}, static_cast<std::uint64_t>(name[5])).info_hash);
    }
    // The four by letter, head first, and whether they stand side by side.
    const auto order = [&] {
        std::vector<std::pair<std::int64_t, char>> placed;
        for (std::size_t i = 0; i < hashes.size(); ++i) {
            const auto row = s.service.session()->torrent(hashes[i]);
            placed.emplace_back(row ? row->queue_position : -1, static_cast<char>('A' + i));
        }
        std::ranges::sort(placed);
        std::string letters;
        for (const auto& [position, letter] : placed) {
            letters += letter;
        }
        return std::pair(letters, placed.back().first - placed.front().first == 3);
    };
    ASSERT_EQ(order(), std::pair(std::string("ABCD"), true));
    EXPECT_EQ(s.post("/torrents/increasePrio", {{"hashes", hashes[2] + "|" + hashes[1]}}).status, 200);
    EXPECT_EQ(order(), std::pair(std::string("BCAD"), true));
    EXPECT_EQ(s.post("/torrents/decreasePrio", {{"hashes", hashes[0] + "|" + hashes[1] + "|" + hashes[2]}}).status,
              200);
    EXPECT_EQ(order(), std::pair(std::string("DBCA"), true));
    for (const auto& h : hashes) {
        EXPECT_EQ(s.post("/torrents/delete", {{"hashes", h}, {"deleteFiles", "true"}}).status, 200);
    }
}

TEST_F(QbtApi, RefusesWhatNoFolderOrSettingCanHoldAndStoresNothing) {
    QbtServer& s = api();
    const auto t = add_paused("Delta", {{"d.bin", 3000}}, 11);
    const std::string h = t.info_hash;
    ASSERT_EQ(
        s.post("/torrents/setShareLimits", {{"hashes", h}, {"ratioLimit", "2"}, {"seedingTimeLimit", "30"}}).status,
        200);
    ASSERT_EQ(s.post("/transfer/setSpeedLimitsMode", {{"mode", "1"}}).status, 200);
    const std::string latin1 = data().string() + "/caf\xe9";  // "café" in Latin-1
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, '7');
    const std::vector<ActionCase> cases = {
        {"/torrents/add", {{"urls", magnet}, {"savepath", latin1}}, 400, "Save path must be valid UTF-8"},
        {"/torrents/setLocation", {{"hashes", h}, {"location", latin1}}, 400, "Save path must be valid UTF-8"},
        {"/torrents/createCategory",
         {{"category", "Latin"}, {"savePath", latin1}},
         400,
         "Save path must be valid UTF-8"},
        // "c%FF%FE": a name no client gave would be stored, with U+FFFD for its bytes.
        {"/torrents/createCategory", {{"category", "c\xff\xfe"}}, 400, "Category must be valid UTF-8"},
        {"/torrents/editCategory", {{"category", "c\xff\xfe"}}, 400, "Category must be valid UTF-8"},
        {"/torrents/add", {{"urls", magnet}, {"category", "caf\xe9"}}, 400, "Category must be valid UTF-8"},
        {"/torrents/setCategory", {{"hashes", h}, {"category", "caf\xe9"}}, 400, "Category must be valid UTF-8"},
        {"/torrents/pause",
         {{"hashes", std::string(webui::k_body_limit, 'a')}},
         413,
         "Request body is larger than 8388608 bytes"},
    };
    expect_answers(s, cases);
    const auto row = parse(s.get("/torrents/info", {{"hashes", h}})).items.at(0);
    EXPECT_EQ(row.find("ratio_limit")->d, 2.0);
    EXPECT_EQ(row.find("seeding_time_limit")->u, 30U);
    EXPECT_EQ(row.find("save_path")->text, data().string());
    EXPECT_EQ(s.get("/transfer/speedLimitsMode").body, "1");
    EXPECT_FALSE(parse(s.get("/torrents/categories")).find("Latin"));
    const std::string categories = s.get("/torrents/categories").body;
    EXPECT_EQ(categories.find("\xef\xbf\xbd"), std::string::npos) << categories;
    EXPECT_EQ(categories.find("\\ufffd"), std::string::npos) << categories;
    EXPECT_FALSE(s.service.session()->contains(std::string(40, '7')));
    // Values with a meaning of their own in qBittorrent's API are taken as it
    // gives them: a ratio of -2 or less or a time below -1 is the global limit,
    // only "1" turns the alternative speeds on, and preferences are never read.
    EXPECT_EQ(
        s.post("/torrents/setShareLimits", {{"hashes", h}, {"ratioLimit", "-5"}, {"seedingTimeLimit", "-3"}}).status,
        200);
    const auto global = parse(s.get("/torrents/info", {{"hashes", h}})).items.at(0);
    EXPECT_EQ(global.find("ratio_limit")->d, -2.0);
    EXPECT_EQ(whole(global.find("seeding_time_limit")), -2);
    EXPECT_EQ(s.post("/app/setPreferences", {{"json", "{bad"}}).status, 200);
    EXPECT_EQ(s.post("/transfer/setSpeedLimitsMode", {{"mode", "7"}}).status, 200);
    EXPECT_EQ(s.get("/transfer/speedLimitsMode").body, "0");
    EXPECT_EQ(s.post("/torrents/delete", {{"hashes", h}, {"deleteFiles", "true"}}).status, 200);
}

TEST_F(QbtApi, AddGivesItsTorrentsTheirTagsAndShareLimitsBeforeItAnswers) {
    QbtServer& s = api();
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> fields;
        double ratio_limit;
        std::int64_t seeding_time_limit;
    };
    const std::vector<Case> cases = {
        {"Limits.bin", {{"tags", "seed goal, sonarr"}, {"ratioLimit", "2.5"}, {"seedingTimeLimit", "90"}}, 2.5, 90},
        // -1 is "no limit" of its own (stored 0, read back -1); -2 is the global limit.
        {"NoLimit.bin", {{"ratioLimit", "-1"}, {"seedingTimeLimit", "-1"}}, -1.0, -1},
        {"Global.bin", {{"ratioLimit", "-2"}, {"seedingTimeLimit", "-2"}}, -2.0, -2},
        {"Unset.bin", {{"ratioLimit", ""}}, -2.0, -2},
    };
    std::uint64_t seed = 40;
    for (const auto& c : cases) {
        const auto made = webui_test::make_torrent(data(), c.name, {{c.name, 3000}}, seed++);
        auto fields = c.fields;
        fields.emplace_back("paused", "true");
        const auto a = s.upload("/torrents/add", fields, {{"torrents", c.name + ".torrent", made.bytes}});
        ASSERT_EQ(a.body, "Ok.") << c.name;
        const auto rows = parse(s.get("/torrents/info", {{"hashes", made.info_hash}}));
        ASSERT_EQ(rows.items.size(), 1U) << c.name;
        const auto& row = rows.items.front();
        EXPECT_EQ(row.find("ratio_limit")->d, c.ratio_limit) << c.name;
        EXPECT_EQ(whole(row.find("seeding_time_limit")), c.seeding_time_limit) << c.name;
        if (c.name == "Limits.bin") {
            EXPECT_EQ(row.find("tags")->text, "seed goal, sonarr");
        }
    }
    // A magnet link waiting for its metadata has its tags at once too.
    const std::string magnet(40, 'd');
    const auto a = s.post("/torrents/add", {{"urls", "magnet:?xt=urn:btih:" + magnet},
                                            {"tags", "waiting"},
                                            {"seedingTimeLimit", "30"},
                                            {"paused", "true"}});
    ASSERT_EQ(a.body, "Ok.");
    const auto rows = parse(s.get("/torrents/info", {{"hashes", magnet}}));
    ASSERT_EQ(rows.items.size(), 1U);
    EXPECT_EQ(rows.items.front().find("tags")->text, "waiting");
    EXPECT_EQ(whole(rows.items.front().find("seeding_time_limit")), 30);
}

// Renames that would name no folder, or store a name with a NUL, are refused
// in both APIs and change nothing; a display name may hold any other text.
TEST_F(QbtApi, RenamesToNoNameOrANulAreRefusedInBothApis) {
    QbtServer& s = api();
    const auto t = add_paused("Kappa", {{"k/one.bin", 3000}, {"two.bin", 1000}}, 13);
    const std::string h = t.info_hash;
    const std::string nul("a\0b", 3);
    struct Case {
        std::string name;
        std::string path;  // the compatibility action, or "remote" for POST /api/torrents/{hash}/rename
        std::vector<std::pair<std::string, std::string>> fields;  // or the remote body's name and folder
        int status;
        std::string body;
    };
    const std::string no_path = "a folder name cannot contain a path";
    const std::vector<Case> cases = {
        {"compat_empty", "/torrents/rename", {{"hash", h}, {"name", ""}}, 409, "Incorrect torrent name"},
        {"compat_nul", "/torrents/rename", {{"hash", h}, {"name", nul}}, 409, "Incorrect torrent name"},
        {"compat_folder_empty",
         "/torrents/renameFolder",
         {{"hash", h}, {"oldPath", "Kappa"}, {"newPath", "/"}},
         409,
         " is not a folder name"},
        {"compat_folder_nul",
         "/torrents/renameFolder",
         {{"hash", h}, {"oldPath", "Kappa"}, {"newPath", nul}},
         409,
         " is not a folder name"},
        {"compat_folder_climbing",
         "/torrents/renameFolder",
         {{"hash", h}, {"oldPath", "Kappa"}, {"newPath", "../x"}},
         409,
         "../x is not a folder name"},
        {"remote_folder_empty", "remote", {{"name", ""}, {"folder", "true"}}, 400, no_path},
        {"remote_folder_nul", "remote", {{"name", nul}, {"folder", "true"}}, 400, no_path},
        {"remote_folder_climbing", "remote", {{"name", "../x"}, {"folder", "true"}}, 400, no_path},
        {"remote_name_nul",
         "remote",
         {{"name", nul}, {"folder", "false"}},
         400,
         "a name cannot contain a NUL character"},
    };
    for (const auto& c : cases) {
        Answer a;
        if (c.path == "remote") {
            const std::string body = R"({"name":)" + swarmkeep::base::json_quoted(c.fields.at(0).second) +
                                     R"(,"folder":)" + c.fields.at(1).second + "}";
            a = webui_test::http(
                s.port(), "POST", "/api/torrents/" + h + "/rename",
                {{"Authorization", webui_test::basic("admin", "s3cret-pass")}, {"Content-Type", "application/json"}},
                body);
        } else {
            a = s.post(c.path, c.fields);
        }
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        // The folder renames' refusals are the service's, which name the text.
        EXPECT_TRUE(a.body.ends_with(c.body)) << c.name << ": " << a.body;
    }
    const auto row = parse(s.get("/torrents/info", {{"hashes", h}})).items.at(0);
    EXPECT_EQ(row.find("name")->text, "Kappa");
    EXPECT_TRUE(fs::is_directory(data() / "Kappa" / "k"));
    // Any other text is a display name, slashes included.
    EXPECT_EQ(s.post("/torrents/rename", {{"hash", h}, {"name", "../x"}}).status, 200);
    EXPECT_EQ(parse(s.get("/torrents/info", {{"hashes", h}})).items.at(0).find("name")->text, "../x");
    EXPECT_EQ(s.post("/torrents/delete", {{"hashes", h}, {"deleteFiles", "true"}}).status, 200);
}

// A magnet link still waiting for its metadata lists the trackers it names,
// in both APIs.
TEST_F(QbtApi, AMagnetWaitingForItsMetadataListsItsTrackers) {
    QbtServer& s = api();
    const std::string hash(40, '6');
    const std::string tracker = "http://127.0.0.1:1/announce";
    ASSERT_EQ(s.post("/torrents/add", {{"urls", "magnet:?xt=urn:btih:" + hash + "&tr=" + tracker +
                                                    "&tr=udp%3A%2F%2F127.0.0.1%3A2&tr=" + tracker},
                                       {"paused", "true"}})
                  .body,
              "Ok.");
    const auto listed = parse(s.get("/torrents/trackers", {{"hash", hash}}));
    std::vector<std::string> urls;
    for (const auto& row : listed.items) {
        if (const auto* tier = row.find("tier"); tier != nullptr && tier->kind == json::Value::Kind::number) {
            urls.push_back(row.find("url")->text);
        }
    }
    EXPECT_EQ(urls, (std::vector<std::string>{tracker, "udp://127.0.0.1:2"}));
    EXPECT_EQ(parse(s.get("/torrents/info", {{"hashes", hash}})).items.at(0).find("trackers_count")->u, 2U);
    const auto rows = webui_test::http(s.port(), "GET", "/api/torrents/" + hash + "/trackers",
                                       {{"Authorization", webui_test::basic("admin", "s3cret-pass")}});
    ASSERT_EQ(rows.status, 200);
    // Added stopped: not being asked.
    for (const std::string& url : {tracker, std::string("udp://127.0.0.1:2")}) {
        EXPECT_NE(rows.body.find(R"({"kind":"tracker","label":")" + url + R"(","status":"Paused")"), std::string::npos)
            << rows.body;
    }
    EXPECT_EQ(s.post("/torrents/delete", {{"hashes", hash}}).status, 200);
}

TEST_F(QbtApi, TagQueueIsBoundedAndKeepsEntriesWhoseTorrentIsNotThereYet) {
    qbt::TagQueue queue(1h);
    const auto session = api().service.session();
    for (std::size_t n = 0; n < qbt::TagQueue::k_capacity; ++n) {
        ASSERT_TRUE(queue.push(session, api().service.config, std::string(40, 'e'), {1}));
    }
    EXPECT_FALSE(queue.push(session, api().service.config, std::string(40, 'e'), {1}));
    EXPECT_TRUE(wait_until([&] { return queue.size() == qbt::TagQueue::k_capacity; }, 10s));
}

TEST_F(QbtApi, MainDataIsAFullUpdateThatEchoesTheRid) {
    QbtServer& s = api();
    const auto t = add_paused("Delta.bin", {{"Delta.bin", 3000}}, 11, {}, "http://127.0.0.1:3/shared");
    struct Case {
        std::string rid;
        std::int64_t expected;
    };
    for (const Case& c : std::vector<Case>{
             {"", 1}, {"abc", 1}, {"-1", 1}, {"41", 42}, {"999999", 1000000}, {"1000000", 1}, {"+7", 8}}) {
        const auto m = parse(s.get("/sync/maindata", {{"rid", c.rid}}));
        EXPECT_EQ(static_cast<std::int64_t>(m.find("rid")->u), c.expected) << c.rid;
        EXPECT_TRUE(m.find("full_update")->boolean);
        EXPECT_TRUE(m.find("torrents_removed")->items.empty());
        ASSERT_TRUE(m.find("torrents")->find(t.info_hash)) << c.rid;
    }
    // Outside texts stay texts: quotes, markup and control bytes are escaped.
    const std::string odd = "we\"ird<b>\x01.bin";
    const auto strange = add_paused(odd, {{odd, 100}}, 12);
    const auto m = parse(s.get("/sync/maindata"));
    EXPECT_EQ(m.find("torrents")->find(strange.info_hash)->find("name")->text, odd);
    EXPECT_EQ(parse(s.get("/torrents/files", {{"hash", strange.info_hash}})).items.at(0).find("name")->text, odd);
    EXPECT_EQ(m.members.size(), 11U);
    const auto* shared = m.find("trackers")->find("http://127.0.0.1:3/shared");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->items.at(0).text, t.info_hash);
    const auto* server = m.find("server_state");
    EXPECT_EQ(server->find("refresh_interval")->u, 1500U);
    EXPECT_EQ(server->find("global_ratio")->text, "-");
    EXPECT_EQ(server->find("connection_status")->text, "connected");
    EXPECT_EQ(server->members.size(), 17U);
    const auto info = parse(s.get("/transfer/info"));
    EXPECT_EQ(info.members.size(), 8U);
    const auto prefs = parse(s.get("/app/preferences"));
    EXPECT_EQ(prefs.members.size(), 40U);
    EXPECT_FALSE(prefs.find("web_ui_password"));
    EXPECT_EQ(prefs.find("save_path")->text, s.get("/app/defaultSavePath").body);
    EXPECT_EQ(parse(s.get("/app/buildInfo")).find("libtorrent")->text, "swarmkeep (Ferrowisp 0.4.8)");
}

// Refused writes are answered as errors, never as success, and nothing is left
// half done.
TEST(QbtWrites, ARefusedDatabaseWriteIsAnErrorAndAddsNothing) {
    QbtServer s;
    ASSERT_FALSE(s.login().empty());
    const auto refuse = [&](std::string_view sql) {
        ASSERT_TRUE(core::database::access(s.service.config->database(),
                                           [&](core::sqlite::Connection& c) { return c.exec(sql); }));
    };
    refuse("create trigger no_labels before insert on label begin select raise(abort, 'refused'); end");
    refuse("create trigger no_tags before insert on tag begin select raise(abort, 'refused'); end");
    refuse(
        "create trigger no_mode before update on setting when new.key = 'speed.alt_enabled' "
        "begin select raise(abort, 'refused'); end");
    const auto made = webui_test::make_torrent(s.service.folder() / "data", "Eps.bin", {{"Eps.bin", 2000}}, 5);
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    for (const Case& c : std::vector<Case>{{"/torrents/createCategory", {{"category", "New"}}},
                                           {"/torrents/createTags", {{"tags", "x"}}},
                                           {"/torrents/addTags", {{"hashes", "all"}, {"tags", "y"}}},
                                           {"/transfer/setSpeedLimitsMode", {{"mode", "1"}}},
                                           {"/transfer/toggleSpeedLimitsMode", {}}}) {
        const auto a = s.post(c.path, c.fields);
        EXPECT_EQ(a.status, 500) << c.path;
        EXPECT_EQ(a.body, "Could not store the change") << c.path;
    }
    for (const auto& fields : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"category", "Brand new"}, {"paused", "true"}}, {{"tags", "fresh"}, {"paused", "true"}}}) {
        const auto a = s.upload("/torrents/add", fields, {{"torrents", "e.torrent", made.bytes}});
        EXPECT_EQ(a.status, 500);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(s.service.session()->contains(made.info_hash));
    EXPECT_EQ(s.get("/transfer/speedLimitsMode").body, "0");
}

// A torrent whose row the store refuses to change keeps its category, limits and
// name, and the request says so instead of "Ok.".
TEST(QbtWrites, ARefusedTorrentWriteIsAnErrorAndChangesNothing) {
    QbtServer s;
    ASSERT_FALSE(s.login().empty());
    ASSERT_EQ(s.post("/torrents/createCategory", {{"category", "Films"}}).status, 200);
    const auto made = webui_test::make_torrent(s.service.folder() / "data", "Kept.bin", {{"Kept.bin", 2000}}, 6);
    ASSERT_EQ(s.upload("/torrents/add", {{"paused", "true"}}, {{"torrents", "k.torrent", made.bytes}}).body, "Ok.");
    ASSERT_TRUE(wait_until([&] { return s.service.session()->contains(made.info_hash); }, 30s));
    const auto row = [&] { return parse(s.get("/torrents/info", {{"hashes", made.info_hash}})).items.at(0); };
    const auto before = row();
    ASSERT_TRUE(core::database::access(s.service.config->database(), [](core::sqlite::Connection& c) {
        return c.exec(
            "create trigger no_torrent_change before update on torrent begin select raise(abort, "
            "'refused'); end");
    }));
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    for (const Case& c :
         std::vector<Case>{{"/torrents/setCategory", {{"hashes", made.info_hash}, {"category", "Films"}}},
                           {"/torrents/setShareLimits",
                            {{"hashes", made.info_hash}, {"ratioLimit", "2.5"}, {"seedingTimeLimit", "90"}}},
                           {"/torrents/rename", {{"hash", made.info_hash}, {"name", "Another name"}}}}) {
        const auto a = s.post(c.path, c.fields);
        EXPECT_EQ(a.status, 500) << c.path;
        EXPECT_EQ(a.body, "Could not store the change") << c.path;
    }
    const auto after = row();
    for (const char* field : {"category", "name", "ratio_limit", "seeding_time_limit"}) {
        EXPECT_EQ(after.find(field)->text, before.find(field)->text) << field;
    }
}

// Tag names lose the white space at their ends, Unicode's too, and a name
// with nothing else creates nothing. Deleting tags tries every one named; a
// deletion the store refuses, or a label table it cannot read, is answered as
// an error.
TEST(QbtTagsAndLabels, NamesAreTrimmedAndStoreFailuresAreAnswered) {
    QbtServer s;
    ASSERT_FALSE(s.login().empty());
    const auto tags = [&] { return s.get("/torrents/tags").body; };
    ASSERT_EQ(s.post("/torrents/createTags", {{"tags", "\u00a0Jazz\u2003, \u3000 ,Blues,Aground"}}).status, 200);
    EXPECT_EQ(tags(), R"(["Aground","Blues","Jazz"])");
    ASSERT_TRUE(core::database::access(s.service.config->database(), [](core::sqlite::Connection& c) {
        return c.exec(
            "create trigger keep_aground before delete on tag when old.name = 'Aground' begin select raise(abort, "
            "'refused'); end");
    }));
    // The refused one comes first in the table's order; the next is deleted all the same.
    const auto deleted = s.post("/torrents/deleteTags", {{"tags", "Aground,Blues"}});
    EXPECT_EQ(deleted.status, 500);
    EXPECT_EQ(deleted.body, "Could not store the change");
    EXPECT_EQ(tags(), R"(["Aground","Jazz"])");

    ASSERT_EQ(s.post("/torrents/createCategory", {{"category", "Films"}}).status, 200);
    ASSERT_TRUE(core::database::access(s.service.config->database(), [](core::sqlite::Connection& c) {
        return c.exec("alter table label rename to label_away");
    }));
    const auto edited = s.post("/torrents/editCategory", {{"category", "Films"}, {"savePath", "/tmp"}});
    EXPECT_EQ(edited.status, 409);
    EXPECT_EQ(edited.body, "Category editing failed");
}

}  // namespace

namespace {

// An add not stored within its bound (here none at all) answers "Fails." and
// leaves nothing behind; one stored in time carries the form's limits. Never a
// torrent without them.
TEST(QbtAddBound, AnAddNotStoredInTimeLeavesNothingOrATorrentWithItsLimits) {
    webui::ServerTuning tuning;
    tuning.add_store_bound = std::chrono::milliseconds(0);
    webui_test::QbtServer s(true, {}, tuning);
    ASSERT_FALSE(s.login().empty());
    const swarmkeep::log::Capture capture;
    const fs::path folder = s.service.folder() / "data";
    fs::create_directories(folder);
    const auto made = webui_test::make_torrent(folder, "Late", {{"late.bin", 40000}}, 11);
    const auto a = s.upload("/torrents/add",
                            {{"paused", "true"},
                             {"savepath", folder.string()},
                             {"category", "late-cat"},
                             {"tags", "late-tag"},
                             {"ratioLimit", "1.5"},
                             {"seedingTimeLimit", "90"}},
                            {{"torrents", "Late.torrent", made.bytes}});
    ASSERT_EQ(a.status, 200);
    if (a.body == "Ok.") {
        ASSERT_TRUE(s.service.session()->contains(made.info_hash));
        const auto rows = s.get("/torrents/info", {{"hashes", made.info_hash}});
        EXPECT_NE(rows.body.find(R"("ratio_limit":1.5)"), std::string::npos) << rows.body;
        EXPECT_NE(rows.body.find(R"("seeding_time_limit":90)"), std::string::npos) << rows.body;
    } else {
        EXPECT_EQ(a.body, "Fails.");
        // The store lands late; what it stored is taken back.
        EXPECT_TRUE(wait_until(
            [&] { return capture.contains(swarmkeep::log::Level::warn, "was stored after its add had failed"); }, 30s));
        EXPECT_TRUE(wait_until([&] { return !s.service.session()->contains(made.info_hash); }, 30s))
            << "a failed add was stored later";
    }
}

// What becomes of a torrent whose add was given up, by what other adds of it
// were answered around its landing.
enum class Retry {
    none,
    added,                     // answered as added before the landing
    failed,                    // found it there, then answered as failed, before the landing
    answering_then_added,      // still being answered at the landing
    answering_then_failed,     // the same, answered as failed
    two_answering_one_failed,  // two still being answered: the first fails, the second adds
};

struct LateCase {
    const char* name;
    bool acknowledged_before_giving_up;  // an earlier add of it, answered as added
    Retry retry;                         // a client that tried again
    bool stored;                         // the late outcome stored it (else it was there already, or refused)
    bool taken_back;
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateAddCases : public testing::TestWithParam<LateCase> {};

TEST_P(LateAddCases, ATorrentLandingLateIsTakenBackUnlessALaterAddOfItWasAnsweredAsAdded) {
    using Fate = webui::LateAdds::Fate;
    const auto& c = GetParam();
    webui::LateAdds late;
    const std::string hash = "aa";
    late.given_up();  // another add, outstanding all along, so acknowledgements are kept
    if (c.acknowledged_before_giving_up) {
        ASSERT_TRUE(late.claim(hash));
        EXPECT_EQ(late.answered(hash, true), std::nullopt);
    }
    std::this_thread::sleep_for(2ms);
    const auto given_up = webui::LateAdds::Clock::now();
    late.given_up();
    int answering = 0;
    switch (c.retry) {
    case Retry::none:
        break;
    case Retry::added:
    case Retry::failed:
        ASSERT_TRUE(late.claim(hash));
        EXPECT_EQ(late.answered(hash, c.retry == Retry::added), std::nullopt);
        break;
    case Retry::answering_then_added:
    case Retry::answering_then_failed:
        answering = 1;
        break;
    case Retry::two_answering_one_failed:
        answering = 2;
        break;
    }
    for (int n = 0; n < answering; ++n) {
        ASSERT_TRUE(late.claim(hash));
    }
    const Fate fate = late.landed(hash, c.stored, given_up);
    bool taken_back = fate == Fate::take_back;
    if (answering > 0 && c.stored) {
        // Neither kept nor removed until the client has been told.
        ASSERT_EQ(fate, Fate::await_answer);
        std::optional<Fate> settled;
        if (c.retry == Retry::two_answering_one_failed) {
            EXPECT_EQ(late.answered(hash, false), std::nullopt) << "decided before the other add was answered";
            settled = late.answered(hash, true);
        } else {
            settled = late.answered(hash, c.retry == Retry::answering_then_added);
        }
        ASSERT_TRUE(settled);
        taken_back = *settled == Fate::take_back;
    }
    EXPECT_EQ(taken_back, c.taken_back);
    if (c.taken_back) {
        // A client trying again meanwhile is not told it was added, until it is gone.
        EXPECT_FALSE(late.claim(hash));
        EXPECT_TRUE(late.claim("bb"));
        late.removed(hash);
        EXPECT_TRUE(late.claim(hash));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LateAddCases,
    testing::Values(
        LateCase{"alone", false, Retry::none, true, true}, LateCase{"tried_again", false, Retry::added, true, false},
        LateCase{"tried_again_and_failed", false, Retry::failed, true, true},
        LateCase{"landed_while_the_retry_was_answered_as_added", false, Retry::answering_then_added, true, false},
        LateCase{"landed_while_the_retry_was_answered_as_failed", false, Retry::answering_then_failed, true, true},
        LateCase{"landed_while_two_retries_were_answered", false, Retry::two_answering_one_failed, true, false},
        LateCase{"acknowledged_only_before", true, Retry::none, true, true},
        LateCase{"acknowledged_before_and_the_retry_failed", true, Retry::failed, true, true},
        LateCase{"there_already", false, Retry::none, false, false}),
    [](const auto& tc) { return tc.param.name; });

// The web remote's own add under the same bound: a 503 says nothing was
// added, and the store that lands afterwards is taken back.
TEST(RemoteAddBound, AnAddNotStoredInTimeIsTakenBackWhenItLands) {
    webui::ServerTuning tuning;
    tuning.add_store_bound = std::chrono::milliseconds(0);
    webui_test::QbtServer s(true, {}, tuning);
    const swarmkeep::log::Capture capture;
    const fs::path folder = s.service.folder() / "data";
    fs::create_directories(folder);
    const auto made = webui_test::make_torrent(folder, "LateRemote", {{"late.bin", 40000}}, 12);
    const std::string body = R"({"torrent_file":")" + webui::detail::encode_base64(made.bytes) +
                             R"(","start":false,"save_path":")" + folder.string() + R"("})";
    const auto a = webui_test::http(
        s.port(), "POST", "/api/torrents",
        {{"Authorization", webui_test::basic("admin", "s3cret-pass")}, {"Content-Type", "application/json"}}, body);
    if (a.status == 202) {
        EXPECT_TRUE(s.service.session()->contains(made.info_hash));
        return;
    }
    ASSERT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(a.body, "torrent 1: the torrent was not stored within 0 seconds and is not added; try again");
    EXPECT_TRUE(wait_until(
        [&] { return capture.contains(swarmkeep::log::Level::warn, "was stored after its add had failed"); }, 30s));
    EXPECT_TRUE(wait_until([&] { return !s.service.session()->contains(made.info_hash); }, 30s))
        << "an add answered 503 was stored later";
}

// A client told its add was not stored in time tries again at once: whatever
// the second answer says is what it keeps once the first add has landed.
TEST(RemoteAddBound, AnAddTriedAgainAtOnceEndsAsItsLastAnswerSays) {
    webui::ServerTuning tuning;
    tuning.add_store_bound = std::chrono::milliseconds(0);
    webui_test::QbtServer s(true, {}, tuning);
    const swarmkeep::log::Capture capture;
    const fs::path folder = s.service.folder() / "data";
    fs::create_directories(folder);
    const auto made = webui_test::make_torrent(folder, "Again", {{"again.bin", 40000}}, 13);
    const std::string body = R"({"torrent_file":")" + webui::detail::encode_base64(made.bytes) +
                             R"(","start":false,"save_path":")" + folder.string() + R"("})";
    const auto add = [&] {
        return webui_test::http(
            s.port(), "POST", "/api/torrents",
            {{"Authorization", webui_test::basic("admin", "s3cret-pass")}, {"Content-Type", "application/json"}}, body);
    };
    if (add().status != 503) {
        return;  // stored in time after all: nothing late to take back
    }
    const auto again = add();
    const auto landed = [&](const char* text) {
        return capture.contains(swarmkeep::log::Level::warn, text) ||
               capture.contains(swarmkeep::log::Level::info, text);
    };
    ASSERT_TRUE(wait_until([&] { return landed("was stored after its add had failed"); }, 30s));
    if (again.status == 202) {
        EXPECT_TRUE(landed("kept, as a later add of it was"));
        EXPECT_TRUE(s.service.session()->contains(made.info_hash)) << "an acknowledged add was taken back";
    } else {
        EXPECT_EQ(again.status, 503) << again.body;
        EXPECT_TRUE(wait_until([&] { return !s.service.session()->contains(made.info_hash); }, 30s));
    }
}

}  // namespace
