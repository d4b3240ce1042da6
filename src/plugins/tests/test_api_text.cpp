// The regular-expression functions of every plugin: matching, the first match,
// capture groups, patterns that do not compile (warned once per cache life) and
// the compiled-size limit.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>

#include "plugins/detail/api_families.hpp"
#include "plugins/loader.hpp"
#include "support/plugin_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

using rhai::Value;
using swarmkeep::log::Level;

class Regex : public testing::Test {
protected:
    void SetUp() override {
        engine.set_limits(plugins::plugin_limits());
        plugins::api::detail::install_text_tools(engine);
    }
    Value eval(const std::string& script) {
        auto r = engine.eval(script);
        EXPECT_TRUE(r) << script << ": " << r.error().to_string();
        return r ? *r : Value();
    }
    std::size_t warnings(const swarmkeep::log::Capture& capture, const std::string& pattern) {
        std::size_t n = 0;
        for (const auto& r : capture.records()) {
            n += r.level == Level::warn && r.message.starts_with("plugin regex " + pattern + " did not compile: ");
        }
        return n;
    }

    rhai::Engine engine;
};

struct RegexCase {
    const char* name;
    const char* script;
    const char* debug;
};
std::ostream& operator<<(std::ostream& os, const RegexCase& c) { return os << c.name; }

class RegexCalls : public Regex, public testing::WithParamInterface<RegexCase> {};

TEST_P(RegexCalls, Answer) { EXPECT_EQ(eval(GetParam().script).to_debug(), GetParam().debug); }

INSTANTIATE_TEST_SUITE_P(
    Calls, RegexCalls,
    testing::Values(RegexCase{"case_sensitive", R"~(regex_match("debian", "Debian 12"))~", "false"},
                    RegexCase{"inline_flag", R"~(regex_match("(?i)debian", "Debian 12"))~", "true"},
                    RegexCase{"no_implied_anchor", R"~(regex_match("12", "Debian 12 netinst"))~", "true"},
                    RegexCase{"first_match", R"~(regex_find("\\d+", "S01E02 and 33"))~", "\"01\""},
                    RegexCase{"leftmost_first", R"~(regex_find("a|ab", "ab"))~", "\"a\""},
                    RegexCase{"nothing_found", R"~(regex_find("x+", "abc"))~", "\"\""},
                    RegexCase{"empty_match", R"~(regex_find("x*", "abc"))~", "\"\""},
                    RegexCase{"captures_whole_then_groups",
                              R"~(regex_captures("(?i)s(\\d{1,3})[ ._-]?e(\\d{1,4})", "Show.S01E02"))~",
                              R"~(["S01E02", "01", "02"])~"},
                    RegexCase{"group_that_took_no_part", R"~(regex_captures("(a)|(b)", "b"))~", R"~(["b", "", "b"])~"},
                    RegexCase{"no_match_no_groups", R"~(regex_captures("(a)", "b"))~", "[]"},
                    RegexCase{"episode_key_form",
                              R"~(regex_captures("(?i)(?:^|[^\\d])(\\d{1,3})x(\\d{1,4})", "Show 1x02"))~",
                              R"~([" 1x02", "1", "02"])~"},
                    RegexCase{"bad_pattern_matches_nothing", R"~(regex_match("(", "("))~", "false"},
                    RegexCase{"bad_pattern_finds_nothing", R"~(regex_find("(", "("))~", "\"\""},
                    RegexCase{"bad_pattern_captures_nothing", R"~(regex_captures("(", "("))~", "[]"},
                    // No back-references or look-around: matching stays linear.
                    RegexCase{"back_reference_refused", R"~(regex_match("(a)\\1", "aa"))~", "false"},
                    RegexCase{"look_ahead_refused", R"~(regex_match("a(?=b)", "ab"))~", "false"}),
    [](const testing::TestParamInfo<RegexCase>& p) { return std::string(p.param.name); });

TEST_F(Regex, ABadPatternIsWarnedOnceUntilTheCacheEmpties) {
    swarmkeep::log::Capture capture;
    eval(R"~(regex_match("(", "x"); regex_match("(", "y"))~");
    EXPECT_EQ(warnings(capture, "("), 1u);
    // 64 more patterns empty the cache; the bad one then compiles (and warns) again.
    eval(R"~(for i in 0..64 { regex_match("p" + i, "x"); })~");
    eval(R"~(regex_match("(", "z"))~");
    EXPECT_EQ(warnings(capture, "("), 2u);
}

TEST_F(Regex, CompiledPatternsAreShared) {
    const auto a = plugins::api::compile_regex("shared-pattern");
    const auto b = plugins::api::compile_regex("shared-pattern");
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
}

TEST_F(Regex, PatternsPastTheSizeLimitDoNotCompile) {
    swarmkeep::log::Capture capture;
    // Each letter class of Unicode is some 1200 instructions of 8 bytes.
    EXPECT_EQ(plugins::api::compile_regex("\\pL{10}"), nullptr);
    EXPECT_EQ(warnings(capture, "\\pL{10}"), 1u);
    const auto small = plugins::api::compile_regex("\\pL{5}");
    ASSERT_TRUE(small);
    EXPECT_LE(small->ProgramSize() * 8, static_cast<int>(plugins::api::max_regex_program_bytes));
}

// The cache, which no plugin's budget counts, holds little whatever patterns
// plugins give it: 64 different patterns of 8 MiB that do not compile leave
// nothing behind, and are warned of as they come.
TEST_F(Regex, TheCacheKeepsLittleOfPatternsItIsGiven) {
    swarmkeep::log::Capture capture;
    std::string pattern(8 << 20, 'a');
    pattern.front() = '(';
    const std::size_t before = plugins_test::resident_bytes();
    for (int i = 0; i < 64; ++i) {
        pattern.back() = static_cast<char>('A' + i);
        EXPECT_EQ(plugins::api::compile_regex(pattern), nullptr);
    }
    const std::size_t grown = plugins_test::resident_bytes() - std::min(before, plugins_test::resident_bytes());
    EXPECT_LT(grown, std::size_t{64} << 20);
    std::size_t warned = 0;
    for (const auto& r : capture.records()) {
        warned += r.message.ends_with("did not compile: pattern is longer than 65536 bytes");
    }
    EXPECT_EQ(warned, 64u);
}

}  // namespace
