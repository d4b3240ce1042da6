// The plain functions every plugin has and the data store, in an engine of the
// plugin limits on a temporary profile with the real settings database: os, t
// with its fallbacks, log, now, parse_json, map_string, Base64, and data_get,
// data_set, data_remove and data_keys with their stored form and size limit.
#include <gtest/gtest.h>

#include <fstream>

#include "core/records.hpp"
#include "core/settings.hpp"
#include "plugins/detail/api_families.hpp"
#include "plugins/loader.hpp"
#include "support/settings_store.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

namespace fs = std::filesystem;
using rhai::Value;
using swarmkeep::log::Level;

class General : public testing::Test {
protected:
    void SetUp() override { engine.set_limits(plugins::plugin_limits()); }

    void install(const std::string& translations = "") {
        const fs::path script = store.folder() / "p.rhai";
        if (!translations.empty()) {
            std::ofstream(store.folder() / "p_translations.json") << translations;
        }
        plugins::api::detail::install_general(engine, config(), plugins::strings::load(script), "p");
        plugins::api::detail::install_data(engine, config(), "p");
        plugins::api::detail::install_always(engine, "p");
    }
    Value eval(const std::string& script) {
        auto r = engine.eval(script);
        EXPECT_TRUE(r) << script << ": " << r.error().to_string();
        return r ? *r : Value();
    }
    [[nodiscard]] core::Configuration config() const { return store.config(); }
    [[nodiscard]] std::optional<std::string> row() const {
        auto v = core::database::get_persistent_object(config().database(), "plugins.data.p");
        return v ? *v : std::nullopt;
    }

    fw_test::SettingsStore store{fw_test::SettingsStore::Start::migrated};
    rhai::Engine engine;
};

TEST_F(General, OsIsLinux) {
    install();
    EXPECT_EQ(eval("os()"), Value("linux"));
}

TEST_F(General, TranslationsFallBackToEnglishThenTheKey) {
    install(R"({"en-US": {"k": "{0} and {0}", "only": "English", "pair": "{0}"},
                "de-DE": {"k": "{0} und {0}"}})");
    EXPECT_EQ(eval(R"(t("k", "x"))"), Value("x and x"));
    core::settings::locale_name.set(config(), "de-DE");
    EXPECT_EQ(eval(R"(t("k", "x"))"), Value("x und x"));
    EXPECT_EQ(eval(R"(t("only"))"), Value("English"));
    EXPECT_EQ(eval(R"(t("missing"))"), Value("missing"));
    core::settings::locale_name.set(config(), "fr-FR");
    EXPECT_EQ(eval(R"(t("only"))"), Value("English"));
    // "{1}" brought in by the first argument is replaced too; "{2}" stays.
    EXPECT_EQ(eval(R"(t("pair", "{1}{2}", "y"))"), Value("y{2}"));
    EXPECT_EQ(eval(R"(t("k"))"), Value("{0} and {0}"));
    const auto wrong = engine.eval(R"(t("k", 5))");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, rhai::ErrorKind::FunctionNotFound);
}

TEST_F(General, WithoutATranslationsFileEveryKeyIsItself) {
    install();
    EXPECT_EQ(eval(R"(t("complete_title"))"), Value("complete_title"));
}

TEST_F(General, LogWritesTheMessageUnderPluginWithItsName) {
    install();
    swarmkeep::log::Capture capture;
    eval(R"(log(""); log("hello"))");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "plugin");
    EXPECT_EQ(records[0].level, Level::info);
    EXPECT_EQ(records[0].message, "p: ");
    EXPECT_EQ(records[1].message, "p: hello");
}

struct LogCase {
    const char* name;
    const char* script;
    const char* message;
};

std::ostream& operator<<(std::ostream& os, const LogCase& c) { return os << c.name; }

class LogText : public General, public testing::WithParamInterface<LogCase> {};

// A plugin's text stays on its one line, so it cannot write lines that look
// like the host's: what would end the line or steer a terminal is shown escaped.
TEST_P(LogText, StaysOnItsOwnLine) {
    install();
    swarmkeep::log::Capture capture;
    eval(GetParam().script);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    General, LogText,
    testing::Values(LogCase{"line_feed", R"(log("a\nINFO ferrowisp_gui::plugins: loaded plugin rss with: nothing"))",
                            "p: a\\nINFO ferrowisp_gui::plugins: loaded plugin rss with: nothing"},
                    LogCase{"carriage_return", R"(log("a\rb"))", "p: a\\rb"},
                    LogCase{"nul", R"(log("a\x00b"))", "p: a\\0b"}, LogCase{"tab", R"(log("a\tb"))", "p: a\\tb"},
                    LogCase{"terminal_escape", R"(log("\x1b[2K\x1b[1Ax"))", "p: \\x1b[2K\\x1b[1Ax"},
                    LogCase{"delete", R"(log("a\x7fb"))", "p: a\\x7fb"},
                    LogCase{"c1_control", R"(log("a\u009bb"))", "p: a\\u{9b}b"},
                    LogCase{"line_separator", R"(log("a\u2028b"))", "p: a\\u{2028}b"},
                    LogCase{"bidirectional_override", R"(log("a\u202eb"))", "p: a\\u{202e}b"},
                    LogCase{"plain_unicode_and_backslashes", R"(log("Grüße \\ 日本 ✓"))", "p: Grüße \\ 日本 ✓"}),
    [](const testing::TestParamInfo<LogCase>& p) { return std::string(p.param.name); });

TEST_F(General, NowIsUnixSeconds) {
    install();
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Value a = eval("now()");
    const Value b = eval("now()");
    ASSERT_TRUE(a.is_int());
    EXPECT_GE(a.as_int(), before);
    EXPECT_GE(b.as_int(), a.as_int());
}

struct JsonCase {
    const char* name;
    std::string text;
    std::string debug;  // the value's debug form; "()" for unit
    std::string type;
};
std::ostream& operator<<(std::ostream& os, const JsonCase& c) { return os << c.name; }

class ParseJson : public testing::TestWithParam<JsonCase> {};

TEST_P(ParseJson, Converts) {
    const Value v = plugins::api::parse_json(GetParam().text);
    EXPECT_EQ(v.to_debug(), GetParam().debug);
    EXPECT_EQ(v.type_name(), GetParam().type);
}

std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseJson,
    testing::Values(JsonCase{"mixed_array", R"([1, 2.5, "s", null, true])", R"([1, 2.5, "s", (), true])", "array"},
                    JsonCase{"blanks_around", " 7 \n", "7", "i64"},
                    JsonCase{"largest_int", "9223372036854775807", "9223372036854775807", "i64"},
                    JsonCase{"smallest_int", "-9223372036854775808", "-9223372036854775808", "i64"},
                    JsonCase{"past_int_is_float", "9223372036854775808", "9.223372036854776e18", "f64"},
                    JsonCase{"u64_max_is_float", "18446744073709551615", "1.8446744073709552e19", "f64"},
                    JsonCase{"minus_zero_is_float", "-0", "-0.0", "f64"},
                    JsonCase{"exponent_is_float", "1e2", "100.0", "f64"},
                    JsonCase{"fraction_is_float", "1.0", "1.0", "f64"},
                    JsonCase{"object", R"({"b": {"c": []}, "a": "x"})", R"(#{"a": "x", "b": #{"c": []}})", "map"},
                    JsonCase{"later_member_wins", R"({"a": 1, "a": 2})", R"(#{"a": 2})", "map"},
                    JsonCase{"null", "null", "()", "()"}, JsonCase{"empty", "", "()", "()"},
                    JsonCase{"trailing_word", "{} x", "()", "()"}, JsonCase{"syntax_error", "[1,]", "()", "()"},
                    JsonCase{"exponent_overflow", "1e400", "()", "()"},
                    JsonCase{"nested_128", arrays(128), "()", "()"}),
    [](const testing::TestParamInfo<JsonCase>& p) { return std::string(p.param.name); });

// The 127 levels parse; the expected debug text is built here.
TEST(ParseJsonDepth, OneHundredTwentySevenLevels) {
    EXPECT_EQ(plugins::api::parse_json(arrays(127)).to_debug(), arrays(127));
}

TEST_F(General, DataStoreIsOneSortedCompactObject) {
    install();
    EXPECT_EQ(eval("data_keys()").to_debug(), "[]");
    EXPECT_TRUE(eval(R"(data_get("any"))").is_unit());
    EXPECT_EQ(row(), std::nullopt);
    eval(R"(data_remove("any"))");
    EXPECT_EQ(row(), "{}");
    EXPECT_EQ(eval(R"(data_set("b", "2"))"), Value(true));
    EXPECT_EQ(eval(R"(data_set("a", "1\t\"\\\x01"))"), Value(true));
    EXPECT_EQ(row(), R"({"a":"1\t\"\\\u0001","b":"2"})");
    EXPECT_EQ(eval("data_keys()").to_debug(), R"(["a", "b"])");
    EXPECT_EQ(eval(R"(data_set("e", ""))"), Value(true));
    EXPECT_EQ(eval(R"(data_get("e"))"), Value(""));
    eval(R"(data_remove("a"))");
    EXPECT_EQ(row(), R"({"b":"2","e":""})");
}

TEST_F(General, DataStoreAcceptsExactlyTheLimit) {
    install();
    // {"k":"..."} is the value's length plus 8 bytes.
    const std::string fits = std::string("data_set(\"k\", \"") + std::string(65528, 'v') + "\")";
    const std::string over = std::string("data_set(\"k\", \"") + std::string(65529, 'v') + "\")";
    EXPECT_EQ(eval(fits), Value(true));
    EXPECT_EQ(row()->size(), 65536u);
    const std::string before = *row();
    EXPECT_EQ(eval(over), Value(false));
    EXPECT_EQ(*row(), before);
}

TEST_F(General, AStoredTextThatIsNotAnObjectOfStringsReadsEmpty) {
    install();
    ASSERT_TRUE(core::database::put_persistent_object(config().database(), "plugins.data.p", "42"));
    EXPECT_EQ(eval("data_keys()").to_debug(), "[]");
    ASSERT_TRUE(core::database::put_persistent_object(config().database(), "plugins.data.p", R"({"a":1})"));
    EXPECT_TRUE(eval(R"(data_get("a"))").is_unit());
    EXPECT_EQ(eval(R"(data_set("n", "v"))"), Value(true));
    EXPECT_EQ(row(), R"({"n":"v"})");
}

// A write the database refuses is no success.
TEST_F(General, DataSetReportsAFailedWrite) {
    install();
    {
        auto guard = config().database().lock();
        ASSERT_TRUE(guard->connection.exec(
            "create trigger refuse before insert on persistent_object when new.key = 'plugins.data.p' "
            "begin select raise(abort, 'refused'); end;"));
    }
    swarmkeep::log::Capture capture;
    EXPECT_EQ(eval(R"(data_set("a", "1"))"), Value(false));
    EXPECT_EQ(row(), std::nullopt);
    eval(R"(data_remove("a"))");
    EXPECT_TRUE(capture.contains(Level::warn, "could not write persistent_object plugins.data.p: "));
}

TEST(MapString, OnlyStrings) {
    const rhai::Map m{{"s", Value("text")}, {"n", Value(5)}, {"u", Value()}};
    EXPECT_EQ(plugins::api::map_string(m, "s"), "text");
    EXPECT_EQ(plugins::api::map_string(m, "n"), "");
    EXPECT_EQ(plugins::api::map_string(m, "u"), "");
    EXPECT_EQ(plugins::api::map_string(m, "missing"), "");
    EXPECT_EQ(plugins::api::map_string(m, "S"), "");
}

struct Base64Case {
    const char* name;
    const char* text;
    bool padded;
    std::optional<std::string> bytes;
};
std::ostream& operator<<(std::ostream& os, const Base64Case& c) { return os << c.name; }

class Base64 : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64, StandardAlphabet) {
    const auto got = plugins::api::decode_base64(GetParam().text, GetParam().padded);
    ASSERT_EQ(got.has_value(), GetParam().bytes.has_value());
    if (got) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), *GetParam().bytes);
    }
}

// RFC 4648 section 10 vectors, with and without their padding.
INSTANTIATE_TEST_SUITE_P(Texts, Base64,
                         testing::Values(Base64Case{"empty", "", true, ""}, Base64Case{"f", "Zg==", true, "f"},
                                         Base64Case{"fo", "Zm8=", true, "fo"}, Base64Case{"foo", "Zm9v", true, "foo"},
                                         Base64Case{"foobar", "Zm9vYmFy", true, "foobar"},
                                         Base64Case{"f_unpadded", "Zg", false, "f"},
                                         Base64Case{"fooba_unpadded", "Zm9vYmE", false, "fooba"},
                                         Base64Case{"padding_required", "Zg", true, std::nullopt},
                                         Base64Case{"padding_forbidden", "Zg==", false, std::nullopt},
                                         Base64Case{"url_safe_minus", "-_8=", true, std::nullopt},
                                         Base64Case{"stray_bits", "Zh==", true, std::nullopt},
                                         Base64Case{"one_digit_left", "Zm9vY", false, std::nullopt},
                                         Base64Case{"plus_and_slash", "+/8=", true, "\xfb\xff"}),
                         [](const testing::TestParamInfo<Base64Case>& p) { return std::string(p.param.name); });

TEST(RedactStreamTokens, TokensOnly) {
    EXPECT_EQ(plugins::api::redact_stream_tokens(
                  "player runs vlc with [\"http://127.0.0.1:8443/api/torrents/ab/files/0/stream?token=00ff\"]"),
              "player runs vlc with [\"http://127.0.0.1:8443/api/torrents/ab/files/0/stream?token=***\"]");
    EXPECT_EQ(plugins::api::redact_stream_tokens("a/stream?token=1 b/stream?token=2&x"),
              "a/stream?token=*** b/stream?token=***&x");
    EXPECT_EQ(plugins::api::redact_stream_tokens("no token=here"), "no token=here");
}

}  // namespace
