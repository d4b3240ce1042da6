// The C++ glue of the markup: path commands, the colour mix, the column
// geometry and the translation revision.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "swarmkeep/base/log.hpp"
#include "ui/runtime/column_set.hpp"
#include "ui/runtime/path_shape.hpp"
#include "ui/runtime/plugin_icon.hpp"
#include "ui/runtime/translator.hpp"
#include "ui/runtime/window_palette.hpp"

namespace {

struct PathCase {
    const char* name;
    const char* commands;
    bool valid;
    int figures;
};

class PathCommands : public testing::TestWithParam<PathCase> {};

TEST_P(PathCommands, ParseAsTheShapesNeed) {
    const auto& c = GetParam();
    const auto path = ui::parse_path_commands(c.commands);
    ASSERT_EQ(path.has_value(), c.valid);
    if (path) {
        EXPECT_EQ(path->fillRule(), Qt::WindingFill);
        EXPECT_EQ(int(path->toSubpathPolygons().size()), c.figures);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathCommands,
    testing::Values(PathCase{"empty", "", true, 0}, PathCase{"triangle", "M 4 2 L 17 10 L 4 18 Z", true, 1},
                    PathCase{"two_figures", "M 2 3 L 18 3 L 18 6 Z M 2 8 L 14 8 L 14 11 Z", true, 2},
                    PathCase{"decimals", "M 7.5 2 L 12.5 2 L 12.5 10 Z", true, 1},
                    PathCase{"chart", "M 0 100 L 0.00 100 L 30.00 50 L 60.00 0 L 60.00 100 Z", true, 1},
                    PathCase{"missing_number", "M 4 L 17 10 Z", false, 0},
                    PathCase{"curve_command", "M 4 2 C 1 1 2 2 3 3", false, 0},
                    PathCase{"not_a_number", "M x 2 L 1 1", false, 0}, PathCase{"infinite", "M inf 2 L 1 1", false, 0},
                    PathCase{"nan", "M 1 2 L nan 1", false, 0}, PathCase{"out_of_range", "M 1e999 2 L 1 1", false, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// A plugin's icon text is drawn only when it is short enough and parses; a
// refused one draws nothing and is logged once, until the plugin gives another.
TEST(PluginIcon, DrawsOnlyAnAcceptedPathAndLogsARefusalOnce) {
    swarmkeep::log::Capture capture;
    const auto refusals = [&] {
        int n = 0;
        for (const auto& r : capture.records()) {
            n += r.level == swarmkeep::log::Level::warn && r.message.starts_with("the icon of plugin rss") ? 1 : 0;
        }
        return n;
    };
    ui::PluginIcon icon;
    icon.set_plugin("rss");
    const QString bars = "M 2 11 L 4 11 L 4 14 L 2 14 Z M 6 8 L 8 8 L 8 14 L 6 14 Z M 10 4 L 12 4 L 12 14 L 10 14 Z";
    icon.set_path(bars);
    EXPECT_EQ(icon.commands(), bars);
    EXPECT_EQ(icon.view_box(), 16);

    icon.set_path("M 1 1 C 2 2 3 3 4 4");
    EXPECT_EQ(icon.commands(), "");
    EXPECT_EQ(refusals(), 1);
    // The same refused text again (a redrawn window with a new item) is not logged again.
    ui::PluginIcon again;
    again.set_plugin("rss");
    again.set_path("M 1 1 C 2 2 3 3 4 4");
    EXPECT_EQ(again.commands(), "");
    EXPECT_EQ(refusals(), 1);

    // Longer than the registry keeps: refused however well it parses.
    QString lines = "M 0 0";
    while (lines.size() <= int(ui::max_plugin_icon_bytes)) {
        lines += " L 1 1";
    }
    icon.set_path(lines);
    EXPECT_EQ(icon.commands(), "");
    EXPECT_EQ(refusals(), 2);
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn, "longer than 2048 bytes"));
    icon.set_path(bars);
    EXPECT_EQ(icon.commands(), bars);
}

// Under the non-zero rule an inner figure traced the other way round is a hole.
TEST(PathCommands, MonitorScreenIsAHoleAndOverlapsStayFilled) {
    const auto monitor = ui::parse_path_commands("M 1 3 L 19 3 L 19 14 L 1 14 Z M 3 5 L 3 12 L 17 12 L 17 5 Z");
    ASSERT_TRUE(monitor);
    EXPECT_FALSE(monitor->contains(QPointF(10, 8)));
    EXPECT_TRUE(monitor->contains(QPointF(2, 8)));
    const auto bars = ui::parse_path_commands("M 2 2 L 18 2 L 18 6 L 2 6 Z M 8 0 L 12 0 L 12 20 L 8 20 Z");
    ASSERT_TRUE(bars);
    EXPECT_TRUE(bars->contains(QPointF(10, 4)));
}

struct MixCase {
    const char* name;
    QColor first;
    QColor second;
    double weight;
    QColor expected;
};

class ColorMix : public testing::TestWithParam<MixCase> {};

// Expected values from the Sass documentation of mix().
TEST_P(ColorMix, FollowsTheSassRule) {
    const auto& c = GetParam();
    const QColor got = ui::mix_colors(c.first, c.second, c.weight);
    EXPECT_EQ(got.red(), c.expected.red());
    EXPECT_EQ(got.green(), c.expected.green());
    EXPECT_EQ(got.blue(), c.expected.blue());
    EXPECT_NEAR(got.alphaF(), c.expected.alphaF(), 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ColorMix,
    testing::Values(MixCase{"half", QColor(0xff, 0, 0), QColor(0, 0, 0xff), 0.5, QColor(0x80, 0, 0x80)},
                    MixCase{"quarter", QColor(0xff, 0, 0), QColor(0, 0, 0xff), 0.25, QColor(0x40, 0, 0xbf)},
                    MixCase{"alpha_weighs", QColor(0xff, 0, 0, 0x80), QColor(0, 0, 0xff), 0.5,
                            QColor(0x40, 0, 0xbf, 0xbf)},
                    MixCase{"all_first", QColor(0x12, 0x34, 0x56), QColor(0, 0, 0), 1.0, QColor(0x12, 0x34, 0x56)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ThemeScheme, OnlyExactWordsChoose) {
    EXPECT_EQ(ui::scheme_of_theme("dark"), ui::ColorScheme::dark);
    EXPECT_EQ(ui::scheme_of_theme("light"), ui::ColorScheme::light);
    EXPECT_EQ(ui::scheme_of_theme("Dark"), ui::ColorScheme::unknown);
    EXPECT_EQ(ui::scheme_of_theme("system"), ui::ColorScheme::unknown);
    EXPECT_EQ(ui::scheme_of_theme(""), ui::ColorScheme::unknown);
}

TEST(Palette, FollowsTheSystemOnlyWhileTheSchemeIsUnknown) {
    ui::WindowPalette palette;
    palette.set_system_dark(true);
    EXPECT_TRUE(palette.dark());
    EXPECT_EQ(palette.background(), QColor(0x1c, 0x1c, 0x1c));
    palette.set_color_scheme(2);
    EXPECT_FALSE(palette.dark());
    EXPECT_EQ(palette.background(), QColor(0xfa, 0xfa, 0xfa));
    palette.set_color_scheme(0);
    palette.set_system_dark(false);
    EXPECT_FALSE(palette.dark());
}

TEST(Columns, LiveResizeKeepsTheTotalAndTheEdges) {
    ui::ColumnSet columns(16);
    columns.apply({"a", "b", "c"}, {90, 60, 100});
    EXPECT_EQ(columns.total_width(), 250);
    columns.set_width(0, 40);
    EXPECT_EQ(columns.total_width(), 200);
    ASSERT_EQ(columns.offsets().size(), 3);
    EXPECT_EQ(columns.offsets()[2].toDouble(), 100);
    EXPECT_EQ(columns.width_of(7), 0);
    EXPECT_EQ(columns.extra_width(), 16);
}

TEST(Translator, InstallingTheHandlerAsksEveryTextAgain) {
    ui::Translator translator;
    EXPECT_EQ(translator.translate(0, "remove"), QString());
    QSignalSpy spy(&translator, &ui::Translator::revision_changed);
    translator.set_handler([](const QString& key) { return key.toUpper(); });
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(translator.revision(), 0);
    EXPECT_EQ(translator.translate(0, "remove"), "REMOVE");
    translator.bump_revision();
    EXPECT_EQ(translator.revision(), 1);
}

}  // namespace
