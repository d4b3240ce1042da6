// Window texts, stored layout numbers, the window geometry, the screen limit,
// the close decision and where a dialog opens.
#include <gtest/gtest.h>

#include "ui/controller/window_text.hpp"
#include "ui/dialogs/dialog_slot.hpp"
#include "ui/main/geometry.hpp"
#include "ui/main/main_window.hpp"

namespace {

TEST(WindowForm, AcceleratorsAndLineEnds) {
    EXPECT_EQ(ui::window_form("&File"), "File");
    EXPECT_EQ(ui::window_form("Save && exit"), "Save & exit");
    EXPECT_EQ(ui::window_form("a&&&b"), "a&b");
    EXPECT_EQ(ui::window_form("one\r\ntwo"), "one\ntwo");
}

struct LayoutCase {
    const char* name;
    const char* text;
    std::optional<float> value;
};
class LayoutValue : public testing::TestWithParam<LayoutCase> {};
TEST_P(LayoutValue, KeepsOnlyFiniteNumbersInRange) {
    EXPECT_EQ(ui::parse_layout_value(GetParam().text, 120, 1200), GetParam().value);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutValue,
    testing::Values(LayoutCase{"lower_bound", "120", 120.0F}, LayoutCase{"upper_bound", "1200", 1200.0F},
                    LayoutCase{"above", "1200.5", std::nullopt}, LayoutCase{"infinity", "inf", std::nullopt},
                    LayoutCase{"not_a_number", "NaN", std::nullopt}, LayoutCase{"leading_space", " 300", std::nullopt},
                    LayoutCase{"plus_sign", "+300", 300.0F}, LayoutCase{"words", "wide", std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LayoutValue, ShortestTextReadsBack) {
    EXPECT_EQ(ui::format_layout_value(96), "96");
    EXPECT_EQ(ui::format_layout_value(150.5F), "150.5");
}

struct GeometryCase {
    const char* name;
    const char* text;
    std::optional<ui::WindowGeometry> geometry;
};
class Geometry : public testing::TestWithParam<GeometryCase> {};
TEST_P(Geometry, ParsesOnlyWholeRecordsInRange) { EXPECT_EQ(ui::parse_geometry(GetParam().text), GetParam().geometry); }
INSTANTIATE_TEST_SUITE_P(
    Cases, Geometry,
    testing::Values(GeometryCase{"smallest", "200,0,200,150,false", ui::WindowGeometry{200, 0, 200, 150, false}},
                    GeometryCase{"maximized", "120,80,1280,800,true", ui::WindowGeometry{120, 80, 1280, 800, true}},
                    GeometryCase{"narrow", "200,0,199,150,false", std::nullopt},
                    GeometryCase{"low", "200,0,200,149,false", std::nullopt},
                    GeometryCase{"flag_as_number", "200,0,200,150,1", std::nullopt},
                    GeometryCase{"four_parts", "200,0,200,150", std::nullopt},
                    GeometryCase{"six_parts", "200,0,200,150,false,1", std::nullopt},
                    GeometryCase{"negative_width", "0,0,-300,150,false", std::nullopt},
                    GeometryCase{"signs", "-5,+7,+300,200,false", ui::WindowGeometry{-5, 7, 300, 200, false}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Geometry, MaximisedKeepsTheNormalBoundsOfTheRecord) {
    const ui::WindowGeometry normal{10, 20, 1000, 700, false};
    const ui::WindowGeometry maximised{0, 0, 1920, 1080, true};
    EXPECT_EQ(ui::record_geometry(normal, maximised), (ui::WindowGeometry{10, 20, 1000, 700, true}));
    EXPECT_EQ(ui::record_geometry(std::nullopt, maximised), maximised);
    EXPECT_EQ(ui::format_geometry(normal), "10,20,1000,700,false");
}

// The main window made to fit a screen's work area with its frame (1 px
// sides, 30 px of title bar, 5 px below) and its minimum of 800 x 520.
struct FitCase {
    const char* name;
    QRect content;
    QRect area;
    QRect expected;
};

class WindowFit : public testing::TestWithParam<FitCase> {};

TEST_P(WindowFit, ReducedAndMovedOnlyAsFarAsTheAreaNeeds) {
    const FitCase& c = GetParam();
    EXPECT_EQ(ui::fit_in_area(c.content, QSize(800, 520), QMargins(1, 30, 1, 5), c.area), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowFit,
    testing::Values(FitCase{"FitsAlready", {100, 100, 1000, 600}, {0, 0, 1366, 768}, {100, 100, 1000, 600}},
                    FitCase{"FitsExactly", {1, 30, 1364, 733}, {0, 0, 1366, 768}, {1, 30, 1364, 733}},
                    FitCase{"FirstStartTooTall", {1, 70, 1280, 800}, {0, 0, 1366, 768}, {1, 30, 1280, 733}},
                    FitCase{"TooWide", {0, 100, 1500, 600}, {0, 0, 1366, 768}, {1, 100, 1364, 600}},
                    FitCase{"OffToTheRight", {900, 100, 1000, 600}, {0, 0, 1366, 768}, {365, 100, 1000, 600}},
                    FitCase{"OffToTheLeft", {-300, 100, 1000, 600}, {0, 0, 1366, 768}, {1, 100, 1000, 600}},
                    FitCase{"AboveTheTop", {100, -50, 1000, 600}, {0, 0, 1366, 768}, {100, 30, 1000, 600}},
                    FitCase{"BelowATopPanel", {100, 10, 1000, 600}, {0, 28, 1366, 740}, {100, 58, 1000, 600}},
                    FitCase{"ScreenThatShrank", {1800, 1000, 1900, 1150}, {0, 0, 1366, 768}, {1, 30, 1364, 733}},
                    FitCase{
                        "SecondScreenThatShrank", {1500, 200, 1800, 900}, {1366, 0, 1024, 768}, {1367, 30, 1022, 733}},
                    FitCase{"MinimumKeptOnASmallerArea", {50, 50, 1280, 800}, {0, 0, 640, 480}, {1, 30, 800, 520}},
                    FitCase{"NoAreaChangesNothing", {50, 50, 1280, 800}, {}, {50, 50, 1280, 800}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ScreenLimit, BoundedBelowAndAbove) {
    EXPECT_EQ(ui::screen_limit_from("700"), 700.0);
    EXPECT_EQ(ui::screen_limit_from("3"), 200.0);
    EXPECT_EQ(ui::screen_limit_from("-50"), 200.0);
    EXPECT_EQ(ui::screen_limit_from("1e12"), 100000.0);
    EXPECT_EQ(ui::screen_limit_from("tall"), std::nullopt);
    EXPECT_EQ(ui::screen_limit_from("nan"), std::nullopt);
}

TEST(CloseDecision, FollowsTheCloseAction) {
    using ui::CloseDecision;
    EXPECT_EQ(ui::close_decision(false, true, "minimize"), CloseDecision::exit);
    // No notification area yet: nothing to hide behind, so it asks instead of hiding.
    EXPECT_EQ(ui::close_decision(true, false, "minimize"), CloseDecision::ask);
    EXPECT_EQ(ui::close_decision(true, false, ""), CloseDecision::ask);
    EXPECT_EQ(ui::close_decision(true, false, "exit"), CloseDecision::exit);
    EXPECT_EQ(ui::close_decision(true, true, "minimize"), CloseDecision::hide);
    EXPECT_EQ(ui::close_decision(true, true, "exit"), CloseDecision::exit);
    EXPECT_EQ(ui::close_decision(true, true, ""), CloseDecision::ask);
}

// Where a dialog opens over its owner: centred on it, then pulled inside the
// screen's available area with its frame (30 px of title bar, 1 px sides),
// its top left corner winning where it is larger than the area.
struct PlaceCase {
    const char* name;
    QRect owner;
    QSize size;
    QPoint expected;
};

class DialogPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(DialogPlace, CentredOnTheOwnerAndInsideTheScreen) {
    const PlaceCase& c = GetParam();
    EXPECT_EQ(ui::dialog_position(c.owner, c.size, QMargins(1, 30, 1, 1), QRect(0, 0, 1280, 900)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialogPlace,
    testing::Values(PlaceCase{"Centred", {100, 100, 1000, 700}, {400, 300}, {400, 300}},
                    PlaceCase{"OddDifferenceRoundsDown", {0, 0, 1001, 701}, {400, 300}, {300, 200}},
                    PlaceCase{"OwnerAtTheRightEdge", {1000, 100, 600, 400}, {500, 200}, {779, 200}},
                    PlaceCase{"OwnerAboveTheTop", {100, -400, 800, 600}, {400, 300}, {300, 30}},
                    PlaceCase{"TallerThanTheScreen", {100, 100, 800, 600}, {400, 1000}, {300, 30}},
                    PlaceCase{"WiderThanTheScreen", {100, 100, 800, 600}, {1400, 300}, {1, 250}}),
    [](const auto& p) { return std::string(p.param.name); });

// A shown dialog whose size changed: kept where it is while it fits, else
// moved only as far as the screen's available area needs.
struct KeepCase {
    const char* name;
    QPoint at;
    QSize size;
    QPoint expected;
};

class DialogKeptInside : public testing::TestWithParam<KeepCase> {};

TEST_P(DialogKeptInside, MovesOnlyAsFarAsTheAreaNeeds) {
    const KeepCase& c = GetParam();
    EXPECT_EQ(ui::inside_area(c.at, c.size, QMargins(1, 30, 1, 1), QRect(0, 40, 1280, 860)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialogKeptInside,
    testing::Values(KeepCase{"FitsStays", {190, 300}, {900, 500}, {190, 300}},
                    KeepCase{"FitsExactlyStays", {190, 300}, {900, 599}, {190, 300}},
                    KeepCase{"GrownPastTheBottomRisesByTheExcess", {190, 300}, {900, 700}, {190, 199}},
                    KeepCase{"GrownPastTheRightGoesLeftByTheExcess", {500, 300}, {900, 500}, {379, 300}},
                    KeepCase{"TallerThanTheAreaKeepsItsTop", {190, 300}, {900, 900}, {190, 70}},
                    KeepCase{"AboveTheAreaComesDown", {190, 10}, {900, 500}, {190, 70}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
