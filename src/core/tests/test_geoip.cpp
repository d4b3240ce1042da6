// The geo-IP database: the month URL and the cache's age, gzip, downloads and
// the loader against a loopback HTTP server (cache, fallback, replacement, broken
// downloads), start-up's settings, and lookups in MMDB files written here.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "core/geoip.hpp"
#include "core/profile.hpp"
#include "database_fixtures.hpp"
#include "loopback_servers.hpp"
#include "mmdb_fixtures.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/http_client.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace geoip = core::geoip;
using namespace std::chrono_literals;
using core::geoip::Country;
using std::chrono::system_clock;
using swarmkeep::log::Level;
using swarmkeep::runtime::block_on;
using swarmkeep::runtime::Runtime;
using swarmkeep_http::HttpClient;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using swarmkeep_http::testing::LoopbackHttpServer;

system_clock::time_point utc(int y, unsigned m, unsigned d, std::chrono::hours h = 12h) {
    return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}} + h;
}

// A database that places 192.0.2.0/24 in the given country.
std::string db_for(const std::string& code, const std::string& name) {
    return mmdb_test::build({{"192.0.2.0/24", mmdb_test::country(code, name)}});
}

const std::string k_german = db_for("DE", "Germany");
const std::string k_french = db_for("FR", "France");

std::optional<std::string> code_of(const geoip::GeoIpDatabase& holder) {
    auto c = geoip::lookup(holder, "192.0.2.7:6881");
    return c ? c->code : std::nullopt;
}

void set_mtime(const fs::path& path, system_clock::time_point when) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

// ---------------------------------------------------------------------------
// Month URL and freshness

struct MonthCase {
    const char* name;
    const char* url;
    system_clock::time_point when;
    const char* expected;
};

class ExpandMonth : public ::testing::TestWithParam<MonthCase> {};

TEST_P(ExpandMonth, ReplacesEveryPlaceholderWithTheUtcMonth) {
    const auto& c = GetParam();
    EXPECT_EQ(geoip::expand_month(c.url, c.when), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandMonth,
    ::testing::Values(
        MonthCase{"march", "https://h/free/dbip-country-lite-{YYYY-MM}.mmdb.gz", utc(2026, 3, 10),
                  "https://h/free/dbip-country-lite-2026-03.mmdb.gz"},
        MonthCase{"fallback_from_the_10th", "x-{YYYY-MM}", utc(2026, 3, 10) - geoip::fallback_distance, "x-2026-02"},
        MonthCase{"fallback_from_the_31st_stays", "x-{YYYY-MM}", utc(2026, 3, 31) - geoip::fallback_distance,
                  "x-2026-03"},
        MonthCase{"fallback_over_new_year", "x-{YYYY-MM}", utc(2026, 1, 5) - geoip::fallback_distance, "x-2025-12"},
        MonthCase{"every_occurrence", "{YYYY-MM}/a-{YYYY-MM}", utc(2026, 12, 1), "2026-12/a-2026-12"},
        MonthCase{"utc_just_before_midnight", "{YYYY-MM}", utc(2026, 4, 30, 23h) + 59min, "2026-04"},
        MonthCase{"case_sensitive", "x-{yyyy-mm}", utc(2026, 3, 10), "x-{yyyy-mm}"},
        MonthCase{"no_placeholder", "https://h/db.mmdb", utc(2026, 3, 10), "https://h/db.mmdb"}),
    [](const auto& p) { return std::string(p.param.name); });

struct FreshCase {
    const char* name;
    system_clock::duration age;  // negative: dated in the future
    bool fresh;
};

class Freshness : public ::testing::TestWithParam<FreshCase> {};

TEST_P(Freshness, AWeekLessASecondIsTheLimit) {
    const auto now = utc(2026, 3, 10);
    EXPECT_EQ(geoip::is_fresh(now - GetParam().age, now), GetParam().fresh);
}

INSTANTIATE_TEST_SUITE_P(Cases, Freshness,
                         ::testing::Values(FreshCase{"just_written", 0s, true},
                                           FreshCase{"six_days_23_hours", 6 * 24h + 23h, true},
                                           FreshCase{"last_whole_second", 604'799s + 900ms, true},
                                           FreshCase{"exactly_a_week", 604'800s, false},
                                           FreshCase{"three_weeks", 21 * 24h, false},
                                           FreshCase{"in_the_future", -1s, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// gzip

TEST(Gunzip, DecodesConsecutiveMembers) {
    const std::string joined = mmdb_test::gzip("first half, ") + mmdb_test::gzip("second half");
    auto out = geoip::gunzip(joined);
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    EXPECT_EQ(*out, "first half, second half");
}

TEST(Gunzip, RefusesBrokenCutAndOversizedStreams) {
    const std::string good = mmdb_test::gzip(std::string(100'000, 'a'));
    EXPECT_FALSE(geoip::gunzip("\x1f\x8b not gzip at all").has_value());
    EXPECT_FALSE(geoip::gunzip(good.substr(0, good.size() / 2)).has_value());
    EXPECT_FALSE(geoip::gunzip(good + "trailing junk").has_value());
    auto capped = geoip::gunzip(good, 99'999);
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error().chain(), "decompressed data exceeds 99999 bytes");
    EXPECT_TRUE(geoip::gunzip(good, 100'000).has_value());
}

// ---------------------------------------------------------------------------
// Downloads and the loader

class GeoIpNet : public ::testing::Test {
protected:
    Runtime rt{2, 2};
    db_test::TempDir dir;
    std::shared_ptr<geoip::GeoIpDatabase> holder = std::make_shared<geoip::GeoIpDatabase>();
    swarmkeep::log::Capture logs;

    [[nodiscard]] fs::path cache() const { return dir.path() / "geoip.mmdb"; }

    HttpClient client() {
        swarmkeep_http::ClientOptions options;
        options.user_agent = "Ferrowisp/0.4.8";
        auto c = HttpClient::create(rt.executor(), options);
        EXPECT_TRUE(c.has_value());
        return *c;
    }

    void load(const std::string& url, system_clock::time_point now,
              std::optional<swarmkeep::base::Error> client_error = std::nullopt) {
        swarmkeep::base::Result<HttpClient> c =
            client_error ? swarmkeep::base::Result<HttpClient>(std::unexpected(*client_error)) : client();
        block_on(rt, geoip::load(rt, holder, std::move(c), url, cache(), [now] { return now; }));
    }

    swarmkeep::base::Result<std::string> download(const std::string& url) {
        return block_on(rt, geoip::download(client(), url));
    }

    static std::vector<std::string> targets(const LoopbackHttpServer& server) {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            out.push_back(r.target);
        }
        return out;
    }
};

struct BodyCase {
    const char* name;
    std::string body;
    std::optional<std::string> expected;  // none: the download fails
};

class DownloadBody : public GeoIpNet, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(DownloadBody, GzipIsDecodedAndAnythingElseKept) {
    const auto& c = GetParam();
    LoopbackHttpServer server([&](const HttpRequestRecord&) { return HttpReply::ok(c.body); });
    auto got = download(server.url("/db"));
    if (c.expected) {
        ASSERT_TRUE(got.has_value()) << got.error().chain();
        EXPECT_EQ(*got, *c.expected);
    } else {
        EXPECT_FALSE(got.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, DownloadBody,
                         ::testing::Values(BodyCase{"gzip", mmdb_test::gzip("database"), "database"},
                                           BodyCase{"plain", "database", "database"},
                                           BodyCase{"lone_magic_byte", "\x1f", "\x1f"}, BodyCase{"empty", "", ""},
                                           BodyCase{"magic_then_junk", "\x1f\x8bjunk", std::nullopt}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(GeoIpNet, ErrorStatusesFailTheDownload) {
    for (const auto& [status, text] : {std::pair{404, "HTTP status client error (404 Not Found)"},
                                       std::pair{503, "HTTP status server error (503 Service Unavailable)"}}) {
        LoopbackHttpServer server([s = status](const HttpRequestRecord&) { return HttpReply::with(s, "no"); });
        auto got = download(server.url("/db"));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().chain(), text);
    }
    LoopbackHttpServer moved([](const HttpRequestRecord&) { return HttpReply::with(202, "kept"); });
    EXPECT_EQ(download(moved.url("/db")).value_or("failed"), "kept");
}

TEST_F(GeoIpNet, FreshCacheIsUsedWithoutNetwork) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok(k_french); });
    const auto now = utc(2026, 3, 10);
    db_test::write_bytes(cache(), k_german);
    set_mtime(cache(), now - (6 * 24h + 23h));
    load(server.url("/db"), now);
    EXPECT_EQ(server.request_count(), 0U);
    EXPECT_EQ(code_of(*holder), "DE");
    EXPECT_TRUE(logs.contains(Level::info, "GeoIP database loaded"));
}

struct StaleCase {
    const char* name;
    system_clock::duration age;
};

class StaleCache : public GeoIpNet, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleCache, IsReplacedByTheDownload) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok(mmdb_test::gzip(k_french)); });
    const auto now = utc(2026, 3, 10);
    db_test::write_bytes(cache(), k_german);
    set_mtime(cache(), now - GetParam().age);
    load(server.url("/db.mmdb.gz"), now);
    EXPECT_EQ(server.request_count(), 1U);
    EXPECT_EQ(code_of(*holder), "FR");
    // The file holds the decoded image, and no temporary file is left beside it.
    EXPECT_EQ(db_test::file_bytes(cache()), k_french);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(Ages, StaleCache,
                         ::testing::Values(StaleCase{"exactly_a_week", 604'800s}, StaleCase{"in_the_future", -1h}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(GeoIpNet, MissingCacheIsDownloadedAndWritten) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok(k_french); });
    load(server.url("/db.mmdb"), utc(2026, 3, 10));
    EXPECT_EQ(code_of(*holder), "FR");
    EXPECT_EQ(db_test::file_bytes(cache()), k_french);
}

TEST_F(GeoIpNet, MonthUrlFallsBackTwentyEightDays) {
    LoopbackHttpServer server([](const HttpRequestRecord& r) {
        return r.target == "/free/db-2026-02.mmdb.gz" ? HttpReply::ok(mmdb_test::gzip(k_french))
                                                      : HttpReply::with(404, "not yet");
    });
    load(server.url("/free/db-{YYYY-MM}.mmdb.gz"), utc(2026, 3, 10));
    EXPECT_EQ(targets(server), (std::vector<std::string>{"/free/db-2026-03.mmdb.gz", "/free/db-2026-02.mmdb.gz"}));
    EXPECT_TRUE(logs.contains(Level::debug, "GeoIP download " + server.url("/free/db-2026-03.mmdb.gz") +
                                                " failed: HTTP status client error (404 Not Found)"));
    EXPECT_EQ(code_of(*holder), "FR");
    EXPECT_EQ(db_test::file_bytes(cache()), k_french);
}

TEST_F(GeoIpNet, OnThe31stTheFallbackAsksForTheSameMonthAgain) {
    std::atomic<int> seen{0};
    LoopbackHttpServer server(
        [&](const HttpRequestRecord&) { return seen++ == 0 ? HttpReply::with(500, "busy") : HttpReply::ok(k_french); });
    load(server.url("/db-{YYYY-MM}-{YYYY-MM}"), utc(2026, 3, 31));
    EXPECT_EQ(targets(server), (std::vector<std::string>{"/db-2026-03-2026-03", "/db-2026-03-2026-03"}));
    EXPECT_EQ(code_of(*holder), "FR");
}

TEST_F(GeoIpNet, UrlWithoutPlaceholderIsTriedOnce) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::with(404, "gone"); });
    load(server.url("/db.mmdb"), utc(2026, 3, 10));
    EXPECT_EQ(server.request_count(), 1U);
    EXPECT_FALSE(holder->is_loaded());
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_TRUE(logs.contains(Level::warn, "failed to load GeoIP database: HTTP status client error (404 Not Found)"));
}

TEST_F(GeoIpNet, FailedDownloadKeepsAndUsesTheOldFile) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::with(500, "down"); });
    const auto now = utc(2026, 3, 10);
    db_test::write_bytes(cache(), k_german);
    set_mtime(cache(), now - 21 * 24h);
    const auto before = fs::last_write_time(cache());
    load(server.url("/db"), now);
    EXPECT_EQ(code_of(*holder), "DE");
    EXPECT_EQ(db_test::file_bytes(cache()), k_german);
    EXPECT_EQ(fs::last_write_time(cache()), before);
    EXPECT_TRUE(logs.contains(
        Level::warn,
        "GeoIP download failed (HTTP status server error (500 Internal Server Error)), using cached database"));
}

struct BrokenCase {
    const char* name;
    std::string body;
};

class BrokenDownload : public GeoIpNet, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenDownload, NeverReplacesTheOldFile) {
    LoopbackHttpServer server([&](const HttpRequestRecord&) { return HttpReply::ok(GetParam().body); });
    const auto now = utc(2026, 3, 10);
    db_test::write_bytes(cache(), k_german);
    set_mtime(cache(), now - 8 * 24h);
    load(server.url("/db"), now);
    EXPECT_EQ(db_test::file_bytes(cache()), k_german);
    EXPECT_EQ(code_of(*holder), "DE");
    EXPECT_TRUE(logs.contains(Level::warn, "using cached database"));
}

TEST_P(BrokenDownload, WithoutOldFileLeavesNothingBehind) {
    LoopbackHttpServer server([&](const HttpRequestRecord&) { return HttpReply::ok(GetParam().body); });
    load(server.url("/db"), utc(2026, 3, 10));
    EXPECT_FALSE(holder->is_loaded());
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_TRUE(logs.contains(Level::warn, "failed to load GeoIP database: "));
}

INSTANTIATE_TEST_SUITE_P(Bodies, BrokenDownload,
                         ::testing::Values(BrokenCase{"not_a_database", "<html>maintenance</html>"},
                                           BrokenCase{"gzip_of_not_a_database", mmdb_test::gzip("nothing useful")},
                                           BrokenCase{"cut_database", k_french.substr(0, k_french.size() - 20)},
                                           BrokenCase{"corrupt_gzip", "\x1f\x8b\x08garbage"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(GeoIpNet, InvalidDownloadNamesTheReaderInTheWarning) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok("not a database"); });
    load(server.url("/db"), utc(2026, 3, 10));
    EXPECT_TRUE(
        logs.contains(Level::warn, "failed to load GeoIP database: the downloaded file is not an MMDB database: "));
}

TEST_F(GeoIpNet, ClientThatCouldNotBeBuiltFallsBackToTheCache) {
    const auto now = utc(2026, 3, 10);
    db_test::write_bytes(cache(), k_german);
    set_mtime(cache(), now - 30 * 24h);
    load("http://127.0.0.1:9/db", now, swarmkeep::base::Error("invalid proxy URL"));
    EXPECT_EQ(code_of(*holder), "DE");
    EXPECT_TRUE(logs.contains(Level::warn, "GeoIP download failed (invalid proxy URL), using cached database"));
}

TEST_F(GeoIpNet, FreshCacheThatIsNotADatabaseFailsToParse) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok(k_french); });
    const auto now = utc(2026, 3, 10);
    db_test::write_bytes(cache(), "garbage");
    set_mtime(cache(), now - 1h);
    load(server.url("/db"), now);
    EXPECT_EQ(server.request_count(), 0U);
    EXPECT_FALSE(holder->is_loaded());
    EXPECT_TRUE(logs.contains(Level::warn, "failed to parse GeoIP database: "));
}

// ---------------------------------------------------------------------------
// Start-up

class GeoIpStart : public GeoIpNet {
protected:
    core::DatabaseHandle db = db_test::new_profile(dir.path());
    core::Configuration config{db};
    core::Profile profile{dir.path(), system_clock::now(), false};
    int built = 0;

    void start() {
        geoip::start(holder, rt, profile, config, [this]() -> swarmkeep::base::Result<HttpClient> {
            ++built;
            return client();
        });
    }
};

TEST_F(GeoIpStart, LoadsFromTheConfiguredUrl) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok(mmdb_test::gzip(k_french)); });
    core::configuration::set_string(config, "geoip.database_url", server.url("/geo.mmdb.gz"));
    start();
    EXPECT_EQ(built, 1);
    for (int i = 0; i < 2000 && !holder->is_loaded(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(code_of(*holder), "FR");
    EXPECT_EQ(db_test::file_bytes(cache()), k_french);
}

TEST_F(GeoIpStart, SwitchedOffOrWithoutUrlDoesNothing) {
    LoopbackHttpServer server([](const HttpRequestRecord&) { return HttpReply::ok(k_french); });
    core::configuration::set_string(config, "geoip.database_url", server.url("/geo.mmdb"));
    core::configuration::set_bool(config, "geoip.enabled", false);
    start();
    core::configuration::set_bool(config, "geoip.enabled", true);
    core::configuration::set_string(config, "geoip.database_url", "");
    start();
    EXPECT_EQ(built, 0);
    EXPECT_EQ(server.request_count(), 0U);
    EXPECT_FALSE(holder->is_loaded());
    EXPECT_EQ(geoip::lookup(*holder, "192.0.2.7:6881"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Lookups

struct LookupCase {
    const char* name;
    const char* address;
    std::optional<Country> expected;
};

Country answer(std::optional<std::string> code, std::string name) { return Country{std::move(code), std::move(name)}; }

class Lookup : public ::testing::TestWithParam<LookupCase> {
protected:
    static std::shared_ptr<geoip::GeoIpDatabase> holder() {
        using namespace mmdb_test;
        static const std::string image = build({
            {"192.0.2.0/24",
             map({{"country", map({{"iso_code", text("DE")},
                                   {"names", map({{"de", text("Deutschland")}, {"en", text("Germany")}})}})},
                  {"registered_country", country("AT", "Austria").items[0]}})},
            {"198.51.100.0/24", country("DE", "")},
            {"203.0.113.0/24", country("", "Atlantis")},
            {"100.64.0.0/10", map({{"country", map({{"iso_code", number(Value::Kind::u32, 7)}})}})},
            {"2001:db8::/32", country("FR", "France")},
            {"2001:db9::/32", map({{"continent", map({{"code", text("EU")}})},
                                   {"registered_country", country("SE", "Sweden").items[0]}})},
        });
        auto h = std::make_shared<geoip::GeoIpDatabase>();
        auto db = geoip::MmdbDatabase::open(image);
        EXPECT_TRUE(db.has_value()) << db.error().chain();
        h->store(std::move(*db));
        return h;
    }
};

TEST_P(Lookup, AnswersTheRecordsCountry) {
    const auto h = holder();
    EXPECT_EQ(geoip::lookup(*h, GetParam().address), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, Lookup,
    ::testing::Values(LookupCase{"ipv4_with_port", "192.0.2.7:6881", answer("DE", "Germany")},
                      LookupCase{"ipv6_bracketed", "[2001:db8::1]:6881", answer("FR", "France")},
                      LookupCase{"ipv4_mapped_ipv6", "[::ffff:192.0.2.7]:6881", answer("DE", "Germany")},
                      LookupCase{"ipv6_with_zone", "[2001:db8::1%3]:6881", answer("FR", "France")},
                      LookupCase{"code_without_english_name", "198.51.100.1:1", answer("DE", "DE")},
                      LookupCase{"name_without_code", "203.0.113.9:1", answer(std::nullopt, "Atlantis")},
                      LookupCase{"only_other_entries", "[2001:db9::5]:80", std::nullopt},
                      LookupCase{"code_is_not_text", "100.64.0.1:80", std::nullopt},
                      LookupCase{"no_record", "10.1.2.3:80", std::nullopt},
                      LookupCase{"no_ipv6_record", "[2001:dead::1]:80", std::nullopt},
                      LookupCase{"ipv4_without_port", "192.0.2.7", std::nullopt},
                      LookupCase{"ipv6_without_brackets", "2001:db8::1:6881", std::nullopt},
                      LookupCase{"port_out_of_range", "192.0.2.7:65536", std::nullopt},
                      LookupCase{"signed_port", "192.0.2.7:+80", std::nullopt},
                      LookupCase{"octet_with_leading_zero", "192.0.02.7:80", std::nullopt},
                      LookupCase{"not_an_address", "peer.example:80", std::nullopt},
                      LookupCase{"empty", "", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LookupHolder, EmptyHolderAndIpv4OnlyDatabase) {
    geoip::GeoIpDatabase holder;
    EXPECT_EQ(geoip::lookup(holder, "192.0.2.7:6881"), std::nullopt);
    auto v4 =
        geoip::MmdbDatabase::open(mmdb_test::build({{"192.0.2.0/24", mmdb_test::country("NL", "Netherlands")}}, 4));
    ASSERT_TRUE(v4.has_value()) << v4.error().chain();
    holder.store(std::move(*v4));
    EXPECT_EQ(geoip::lookup(holder, "192.0.2.7:6881"), answer("NL", "Netherlands"));
    EXPECT_EQ(geoip::lookup(holder, "[2001:db8::1]:6881"), std::nullopt);
    // A later store replaces the database.
    holder.store(*geoip::MmdbDatabase::open(k_french));
    EXPECT_EQ(code_of(holder), "FR");
}

TEST(MmdbOpen, RefusesWhatIsNotADatabase) {
    EXPECT_FALSE(geoip::MmdbDatabase::open("").has_value());
    EXPECT_FALSE(geoip::MmdbDatabase::open("hello").has_value());
    EXPECT_FALSE(geoip::MmdbDatabase::open(k_french.substr(0, k_french.size() - 20)).has_value());
}

}  // namespace
