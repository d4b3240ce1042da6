// The front's option handling: taking options out of the argument list and
// turning --log-level and --renderer values into filters or refusals.
#include "app/front.hpp"

#include <gtest/gtest.h>

namespace {

struct TakeCase {
    std::string name;
    app::ArgumentList args;
    std::optional<std::string> value;
    app::ArgumentList left;
};

void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class TakeOption : public ::testing::TestWithParam<TakeCase> {};

TEST_P(TakeOption, ValueAndWhatIsLeft) {
    auto args = GetParam().args;
    EXPECT_EQ(app::take_option(args, "--renderer"), GetParam().value);
    EXPECT_EQ(args, GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeOption,
    ::testing::Values(
        TakeCase{"absent", {"a", "--renderers", "x"}, std::nullopt, {"a", "--renderers", "x"}},
        TakeCase{"next_argument", {"a", "--renderer", "CPU", "b"}, "cpu", {"a", "b"}},
        TakeCase{"equals", {"--renderer=GPU", "b"}, "gpu", {"b"}},
        TakeCase{"equals_keeps_later_equals", {"--renderer=a=B"}, "a=b", {}},
        TakeCase{"last_argument", {"a", "--renderer"}, "", {"a"}},
        TakeCase{"only_first_is_taken", {"--renderer", "cpu", "--renderer", "gpu"}, "cpu", {"--renderer", "gpu"}},
        TakeCase{"trimmed", {"--renderer", "\xC2\xA0 Gpu\t"}, "gpu", {}},
        TakeCase{"ascii_only_lower_case", {"--renderer=\xC3\x84"}, "\xC3\x84", {}}),
    [](const auto& tc) { return tc.param.name; });

TEST(TakeFlag, RemovesOnlyTheFirst) {
    app::ArgumentList args{"--headless", "x", "--headless"};
    EXPECT_TRUE(app::take_flag(args, "--headless"));
    EXPECT_EQ(args, (app::ArgumentList{"x", "--headless"}));
    EXPECT_FALSE(app::take_flag(args, "--Headless"));
}

struct LevelCase {
    std::string name;
    std::string value;
    std::string filter;  // empty: refused
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LogLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevel, Filter) {
    const auto filter = app::log_level_filter(GetParam().value);
    if (GetParam().filter.empty()) {
        EXPECT_FALSE(filter.has_value());
    } else {
        ASSERT_TRUE(filter.has_value()) << filter.error();
        EXPECT_EQ(*filter, GetParam().filter);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogLevel,
                         ::testing::Values(LevelCase{"off", "off", "off"}, LevelCase{"warn", "warn", "warn"},
                                           LevelCase{"debug", "debug", "info,ferrowisp=debug"},
                                           LevelCase{"trace", "trace", "info,ferrowisp=trace"},
                                           LevelCase{"directive_list", "warn,swarmkeep=trace", "warn,swarmkeep=trace"},
                                           LevelCase{"bad_directive", "info,swarmkeep=loud", ""},
                                           LevelCase{"word", "verbose", ""}, LevelCase{"empty", "", ""}),
                         [](const auto& tc) { return tc.param.name; });

TEST(LogLevel, RefusalsNameTheValue) {
    EXPECT_EQ(app::log_level_filter("verbose").error(),
              "--log-level takes one of off, error, warn, info, debug, trace, or a filter such as "
              "info,swarmkeep=debug - not \"verbose\"");
    EXPECT_TRUE(app::log_level_filter("a=b=c").error().starts_with("--log-level a=b=c: "));
}

TEST(Renderer, TwoWords) {
    EXPECT_EQ(app::renderer_refusal("cpu"), std::nullopt);
    EXPECT_EQ(app::renderer_refusal("gpu"), std::nullopt);
    EXPECT_EQ(app::renderer_refusal("a\"b"), "--renderer takes one of cpu, gpu - not \"a\\\"b\"");
}

TEST(StartFailure, Report) {
    std::ostringstream err;
    app::report_start_failure("no engine: gone", err);
    EXPECT_EQ(err.str(), "Ferrowisp could not start: no engine: gone\n");
}

}  // namespace
