// Typed settings: what each getter makes of the stored text, the warning for a
// text that does not parse (never showing a secret), setters' JSON, and the
// tracker address test.
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/configuration.hpp"
#include "database_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

using namespace db_test;
namespace configuration = core::configuration;
using swarmkeep::log::Level;

enum class Getter { text, integer, boolean };
using Value = std::variant<std::monostate, std::string, std::int64_t, bool>;

// One stored setting and what a getter should make of it. A value or default_value of nullopt is
// bound as SQL NULL, while "" is stored as a zero-length text, and the two read differently: NULL
// falls back to the default, zero length does not.
struct GetCase {
    const char* name;
    Getter getter;
    std::optional<std::string> value;
    std::optional<std::string> default_value;
    Value expected;  // monostate: nothing
    bool warns;
};

// Both bases are needed: ProfileTest supplies the folder for the database, WithParamInterface adds
// the parameter to a fixture that is not itself a TestWithParam.
class Getters : public ProfileTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(Getters, ReadValueElseDefault) {
    const auto& c = GetParam();
    // Each case runs on its own fixture object and makes its own profile, so the row rewritten
    // below cannot leak into the next case.
    auto db = new_profile(folder());
    {
        // The extra block ends the statement and the lock guard before a getter reads the same
        // database.
        auto guard = db.lock();
        auto stmt =
            guard->connection.prepare("update setting set value = ?1, default_value = ?2 where key = 'theme_id'");
        ASSERT_TRUE(stmt.has_value());
        // Both columns are overwritten, so the default that a new profile holds for theme_id plays
        // no part in the result.
        ASSERT_TRUE(stmt->bind_all(c.value, c.default_value).has_value());
        ASSERT_TRUE(stmt->run().has_value());
    }
    const core::Configuration config(db);
    // Starts only after the row is prepared, so the records checked below come from the one getter
    // call.
    swarmkeep::log::Capture capture;
    // Stays monostate when the getter returns nothing. Variant equality compares the held type as
    // well as the content, so an integer 1 could not pass for a boolean true.
    Value got;
    switch (c.getter) {
    case Getter::text:
        if (auto v = configuration::get_string(config, "theme_id"))
            got = *v;
        break;
    case Getter::integer:
        if (auto v = configuration::get_i64(config, "theme_id"))
            got = *v;
        break;
    case Getter::boolean:
        // The condition tests whether the optional holds something, not the boolean in it. A
        // stored false therefore still reaches the assignment, which the case boolean_default
        // relies on.
        if (auto v = configuration::get_bool(config, "theme_id"))
            got = *v;
        break;
    }
    EXPECT_EQ(got, c.expected);
    const auto records = capture.records();
    if (c.warns) {
        // Must be an ASSERT: records[0] is read next and does not exist if no warning was logged.
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].level, Level::warn);
        EXPECT_EQ(records[0].target, "ferrowisp_gui::core::configuration");
        // The warning quotes the text that was parsed: the value if there is one, else the
        // default. With value NULL and default nope the message starts "Failed to parse setting
        // theme_id: nope (". A case with warns set must carry at least one of the two texts, or
        // this dereferences an empty optional.
        const std::string stored = c.value ? *c.value : *c.default_value;
        // Only the start and the closing parenthesis are fixed; the parser's reason between them
        // may be worded freely.
        EXPECT_THAT(records[0].message, ::testing::StartsWith("Failed to parse setting theme_id: " + stored + " ("));
        EXPECT_THAT(records[0].message, ::testing::EndsWith(")"));
    } else {
        // The streamed part is evaluated only when the check fails, that is when there is at least
        // one record, so front() is not called on an empty list.
        EXPECT_TRUE(records.empty()) << records.front().message;
    }
}

// 9223372036854775807. The case one_beyond_largest stores the next number, 9223372036854775808,
// which must warn and read as absent instead of wrapping to a negative value.
const std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// The stored text is read as strict JSON of the wanted type: 5 is no text, "5" in quotes is no
// integer, 1 and yes are no booleans, and anything after a complete value is refused, though
// blanks around it are accepted. A zero-length value reads as absent without a warning and hides
// the default "abc", whereas two quotes are a present, empty text. The lambda turns each name into
// a test name suffix, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Getters,
    ::testing::Values(GetCase{"value_null_reads_default", Getter::text, std::nullopt, "\"abc\"", std::string("abc"),
                              false},
                      GetCase{"value_wins", Getter::text, "\"mine\"", "\"abc\"", std::string("mine"), false},
                      GetCase{"both_null", Getter::text, std::nullopt, std::nullopt, {}, false},
                      GetCase{"two_quotes_are_empty_text", Getter::text, "\"\"", std::nullopt, std::string(), false},
                      GetCase{"zero_length_is_absent", Getter::text, "", "\"abc\"", {}, false},
                      GetCase{"escapes_decoded", Getter::text, " \"a\\\"b\\\\c\\u00e9\" ", std::nullopt,
                              std::string("a\"b\\c\xc3\xa9"), false},
                      GetCase{"text_without_quotes", Getter::text, "system", std::nullopt, {}, true},
                      GetCase{"number_for_text", Getter::text, "5", std::nullopt, {}, true},
                      GetCase{"integer", Getter::integer, "-42", std::nullopt, std::int64_t{-42}, false},
                      GetCase{"integer_default", Getter::integer, std::nullopt, "8443", std::int64_t{8443}, false},
                      GetCase{"largest_integer", Getter::integer, "9223372036854775807", std::nullopt, i64_max, false},
                      GetCase{"one_beyond_largest", Getter::integer, "9223372036854775808", std::nullopt, {}, true},
                      GetCase{"fraction", Getter::integer, "1.5", std::nullopt, {}, true},
                      GetCase{"number_in_a_string", Getter::integer, "\"5\"", std::nullopt, {}, true},
                      GetCase{"boolean", Getter::boolean, "true", std::nullopt, true, false},
                      GetCase{"boolean_default", Getter::boolean, std::nullopt, "false", false, false},
                      GetCase{"yes", Getter::boolean, "yes", std::nullopt, {}, true},
                      GetCase{"one_for_boolean", Getter::boolean, "1", std::nullopt, {}, true},
                      GetCase{"trailing_text", Getter::boolean, "true x", std::nullopt, {}, true},
                      GetCase{"default_that_does_not_parse", Getter::boolean, std::nullopt, "nope", {}, true}),
    [](const auto& p) { return std::string(p.param.name); });

class ConfigurationTest : public ProfileTest {
protected:
    // m_config is built from m_db, so m_db has to stay declared first: members are initialised in
    // declaration order, whatever the order written here.
    ConfigurationTest() : m_db(new_profile(folder())), m_config(m_db) {}
    core::DatabaseHandle m_db;
    core::Configuration m_config;
};

// A key without a row is an ordinary absent result, unlike a row whose text fails to parse, and so
// must leave the log empty.
TEST_F(ConfigurationTest, MissingKeyReadsAbsentWithoutWarning) {
    swarmkeep::log::Capture capture;
    EXPECT_EQ(configuration::get_string(m_config, "no.such.key"), std::nullopt);
    EXPECT_EQ(configuration::get_bool(m_config, "no.such.key"), std::nullopt);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(ConfigurationTest, WarningNeverShowsASecret) {
    // The word is stored without JSON quotes on purpose. As "hunter2" in quotes it would parse, no
    // warning would be logged and the test would prove nothing.
    exec(m_db,
         "update setting set value = 'hunter2' where key in ('libtorrent.proxy_password', 'webui.password_hash')");
    swarmkeep::log::Capture capture;
    EXPECT_EQ(configuration::get_string(m_config, "libtorrent.proxy_password"), std::nullopt);
    EXPECT_EQ(configuration::get_string(m_config, "webui.password_hash"), std::nullopt);
    const auto records = capture.records();
    // One warning for each of the two reads; without this check the loop below would pass on an
    // empty list.
    ASSERT_EQ(records.size(), 2U);
    for (const auto& r : records) {
        // Searches the whole message, so the reason in parentheses may not repeat the stored text
        // either.
        EXPECT_THAT(r.message, ::testing::Not(::testing::HasSubstr("hunter2")));
        // The placeholder stands where the stored text appears for other keys, which keeps the
        // shape of the message the same.
        EXPECT_THAT(r.message, ::testing::HasSubstr(": <hidden> ("));
    }
    EXPECT_TRUE(configuration::is_secret_setting("libtorrent.proxy_password"));
    EXPECT_TRUE(configuration::is_secret_setting("webui.password_hash"));
    // Being next to a password is not enough: the proxy user name is reported in clear.
    EXPECT_FALSE(configuration::is_secret_setting("libtorrent.proxy_username"));
    EXPECT_FALSE(configuration::is_secret_setting("theme_id"));
}

TEST_F(ConfigurationTest, SettersWriteCompactJson) {
    // Holds each kind of character the writer has to decide on: quote, backslash, newline, tab,
    // two other control characters, 0x7f and a two-byte UTF-8 letter.
    const std::string text = "a\"b\\c\nd\te\x01\x1f\x7f\xc3\xa9";
    configuration::set_string(m_config, "theme_id", text);
    EXPECT_EQ(rows(m_db, "select value from setting where key = 'theme_id'"),
              (std::vector<std::vector<std::string>>{{"t:\"a\\\"b\\\\c\\nd\\te\\u0001\\u001f\x7f\xc3\xa9\""}}));
    EXPECT_EQ(configuration::get_string(m_config, "theme_id"), text);

    configuration::set_i64(m_config, "webui.port", -5);
    configuration::set_bool(m_config, "ui.autostart", true);
    // Sorted by key, so ui.autostart comes first although it was written second. Number and
    // boolean are stored as text too, hence t:-5 and not an i: result.
    EXPECT_EQ(rows(m_db, "select value from setting where key in ('ui.autostart', 'webui.port') order by key"),
              (std::vector<std::vector<std::string>>{{"t:true"}, {"t:-5"}}));
    EXPECT_EQ(configuration::get_i64(m_config, "webui.port"), -5);
    EXPECT_EQ(configuration::get_bool(m_config, "ui.autostart"), true);
}

// A setter may only change a row that exists. The table must still count 150 rows; an insert would
// make it 151.
TEST_F(ConfigurationTest, SettersNeverCreateAKey) {
    configuration::set_bool(m_config, "no.such.key", true);
    EXPECT_EQ(rows(m_db, "select count(*) from setting"), (std::vector<std::vector<std::string>>{{"i:150"}}));
}

// The mark is written through the database handle and read through a Configuration built earlier,
// so that object has to see later writes.
TEST_F(ConfigurationTest, EncryptionPromptIsRecorded) {
    core::mark_encryption_prompted(m_db);
    EXPECT_EQ(configuration::get_bool(m_config, "database.encryption_prompted"), true);
}

TEST_F(ConfigurationTest, LabelAndTagWrappers) {
    core::Label label;
    label.name = "iso";
    configuration::save_label(m_config, label);
    auto labels = core::database::list_labels(m_db);
    ASSERT_TRUE(labels.has_value());
    ASSERT_EQ(labels->size(), 1U);
    // The id comes from the stored row, since the local label was never given one here.
    configuration::delete_label(m_config, (*labels)[0].id);
    EXPECT_TRUE(core::database::list_labels(m_db)->empty());

    // Created as b, then a, so finding a first below shows that the list is ordered by name and
    // not by creation.
    ASSERT_TRUE(core::database::tag_id_for_name(m_db, "b").has_value());
    ASSERT_TRUE(core::database::tag_id_for_name(m_db, "a").has_value());
    const auto tags = configuration::list_tags(m_config);
    ASSERT_EQ(tags.size(), 2U);
    EXPECT_EQ(tags[0].name, "a");
    // A torrent without tags gives an empty list.
    EXPECT_TRUE(configuration::torrent_tags(m_config, "aa").empty());
}

struct UrlCase {
    const char* name;
    const char* text;
    bool tracker;
};

class TrackerUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(TrackerUrl, Decides) { EXPECT_EQ(configuration::is_tracker_url(GetParam().text), GetParam().tracker); }

// Surrounding blanks and the case of the scheme do not matter, but a host is required. After http
// a single slash still leads to a host, while udp needs both slashes. Limits are tested one step
// past the end: port 65536 where 65535 is the largest, and 256 in a dotted address whose parts end
// at 255.
INSTANTIATE_TEST_SUITE_P(
    Urls, TrackerUrl,
    ::testing::Values(UrlCase{"udp_with_blanks", "  udp://tracker.example.org:6969/announce \t", true},
                      UrlCase{"wss_in_capitals", "WSS://tracker.example.org/announce", true},
                      UrlCase{"http_ipv4_port", "http://127.0.0.1:8080/announce", true},
                      UrlCase{"https_ipv6", "https://[::1]:443/announce", true},
                      UrlCase{"http_single_slash", "http:/tracker.example.org/a", true},
                      UrlCase{"ws", "ws://tracker.example.org", true},
                      UrlCase{"ftp", "ftp://files.example.org/a", false},
                      UrlCase{"http_without_host", "http://", false},
                      UrlCase{"http_empty_host_with_port", "http://:80/announce", false},
                      UrlCase{"magnet", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", false},
                      UrlCase{"udp_without_authority", "udp:tracker.example.org", false},
                      UrlCase{"udp_empty_host", "udp:///announce", false},
                      UrlCase{"port_too_large", "http://tracker.example.org:65536/", false},
                      UrlCase{"bad_ipv4", "http://1.2.3.256/", false},
                      UrlCase{"space_in_host", "http://track er.example.org/", false},
                      UrlCase{"relative", "/announce", false}, UrlCase{"empty", "", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
