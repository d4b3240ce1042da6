// The plugin UI registry as the window controller and the web remote read it,
// its hooks through a fake window, and the check of events from the web remote
// against what a plugin offers.
#include <gtest/gtest.h>

#include "plugins/ui_registry.hpp"

namespace {

using namespace plugins;

// Stands in for the window UI: counts refreshes and records window requests.
class FakeWindow : public testing::Test {
protected:
    void SetUp() override {
        ui_shutdown();
        set_ui_hooks([this] { ++refreshes; }, [this](const std::string& plugin) { shown.push_back(plugin); });
    }
    void TearDown() override {
        set_ui_hooks(nullptr, nullptr);
        ui_shutdown();
    }

    int refreshes = 0;
    std::vector<std::string> shown;
};

TEST_F(FakeWindow, EveryUpdateReplacesItsFieldAndRefreshesOnce) {
    ui_set_window("p", "Title");
    ui_set_rows("p", {{"a", "A", "", true}, {"b", "B", "sub", false}});
    ui_set_rows("p", {{"c", "C", "", false}});
    ui_set_status("p", "ok");
    EXPECT_EQ(refreshes, 4);
    const auto s = ui_state("p");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->title, "Title");
    EXPECT_EQ(s->rows, (std::vector<PluginUiRow>{{"c", "C", "", false}}));
    EXPECT_EQ(s->status, "ok");
    EXPECT_EQ(ui_state("other"), std::nullopt);
}

TEST_F(FakeWindow, AFormWithoutFieldsClosesTheForm) {
    PluginUiField f;
    f.id = "x";
    ui_set_form("p", "settings", "Settings", {f});
    EXPECT_EQ(ui_state("p")->form_id, "settings");
    ui_set_form("p", "settings", "Settings", {});
    const auto s = ui_state("p");
    EXPECT_EQ(s->form_id, "");
    EXPECT_EQ(s->form_title, "");
    EXPECT_TRUE(s->fields.empty());
}

TEST_F(FakeWindow, EveryEmptyingOfTheTableIsCounted) {
    const auto before = ui_generation();
    ui_set_window("p", "Title");
    EXPECT_EQ(ui_generation(), before) << "an update is no emptying";
    ui_clear();
    EXPECT_EQ(ui_generation(), before + 1);
    ui_shutdown();
    EXPECT_EQ(ui_generation(), before + 2);
    EXPECT_EQ(refreshes, 3);
}

TEST_F(FakeWindow, FailuresShowOnlyInAWindowButRefreshAnyway) {
    record_failure("quiet", "on_tick", "boom");
    EXPECT_EQ(ui_state("quiet")->status, "");
    EXPECT_EQ(refreshes, 1);
    ui_set_window("loud", "Loud");
    record_failure("loud", "on_tick", "boom");
    EXPECT_EQ(ui_state("loud")->status, "on_tick failed: boom");
}

TEST_F(FakeWindow, ListsAreInByteOrderOfNames) {
    for (const char* name : {"alpha", "Zed"}) {
        ui_set_window(name, std::string("W ") + name);
        ui_set_menu(name, "", {{"m", "M"}});
        ui_set_file_menu(name, {{"f1", "One"}, {"f2", "Two"}});
    }
    ui_set_configurable("alpha", true);
    const auto windows = ui_windows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0], (PluginWindowEntry{"Zed", "W Zed", "", false}));
    EXPECT_EQ(windows[1], (PluginWindowEntry{"alpha", "W alpha", "", true}));
    EXPECT_EQ(ui_menus(), (std::vector<std::pair<std::string, std::string>>{{"Zed", "Zed"}, {"alpha", "alpha"}}));
    EXPECT_EQ(ui_file_menu_entries(),
              (std::vector<FileMenuEntry>{
                  {"Zed", "f1", "One"}, {"Zed", "f2", "Two"}, {"alpha", "f1", "One"}, {"alpha", "f2", "Two"}}));
    EXPECT_TRUE(ui_is_configurable("alpha"));
    EXPECT_FALSE(ui_is_configurable("nobody"));
}

TEST_F(FakeWindow, MenusTakeTheirTitleOrThePluginName) {
    ui_set_menu("rss", "RSS", {{"open", "Feeds..."}});
    ui_set_menu("b", "", {{"x", "X"}});
    EXPECT_EQ(ui_menus(), (std::vector<std::pair<std::string, std::string>>{{"b", "b"}, {"rss", "RSS"}}));
    EXPECT_EQ(ui_menu_items("rss"), (std::vector<PluginUiItem>{{"open", "Feeds..."}}));
    ui_set_menu("rss", "RSS", {});
    EXPECT_EQ(ui_menus().size(), 1u);
    EXPECT_TRUE(ui_menu_items("nobody").empty());
}

TEST_F(FakeWindow, ClearingEmptiesTheTableAndRefreshes) {
    ui_set_window("p", "P");
    const int before = refreshes;
    ui_clear();
    EXPECT_EQ(refreshes, before + 1);
    EXPECT_TRUE(ui_windows().empty());
}

struct IconCase {
    const char* name;
    std::string path;
    std::string stored;
};
std::ostream& operator<<(std::ostream& os, const IconCase& c) { return os << c.name; }

class Icons : public FakeWindow, public testing::WithParamInterface<IconCase> {};

TEST_P(Icons, AcceptedOrCleared) {
    ui_set_icon("p", "M 1 1 Z");
    ui_set_icon("p", GetParam().path);
    EXPECT_EQ(ui_state("p")->icon, GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Paths, Icons,
                         testing::Values(IconCase{"path_data", "M 4 2 L 14 8 L 4 14 Z", "M 4 2 L 14 8 L 4 14 Z"},
                                         IconCase{"capitals_digits_stops", "M 1.5 2 L 3.25 4 Z", "M 1.5 2 L 3.25 4 Z"},
                                         IconCase{"signs_and_commas", "m-1,+2 l3,4", "m-1,+2 l3,4"},
                                         IconCase{"trimmed", " M 1 1 Z ", "M 1 1 Z"}, IconCase{"markup", "<svg>", ""},
                                         IconCase{"quote", "M \"1\"", ""}, IconCase{"tab", "M\t1 1", ""},
                                         IconCase{"non_ascii", "M 1 1 \xc3\xa9", ""},
                                         IconCase{"longest", std::string(2048, '1'), std::string(2048, '1')},
                                         IconCase{"too_long", std::string(2049, '1'), ""}),
                         [](const testing::TestParamInfo<IconCase>& p) { return std::string(p.param.name); });

TEST(Capitalize, FirstCharacterByTheFullMapping) {
    EXPECT_EQ(capitalize("player"), "Player");
    EXPECT_EQ(capitalize(""), "");
    EXPECT_EQ(capitalize("\xc3\x9f"
                         "cher"),
              "SScher");                                  // ß
    EXPECT_EQ(capitalize("\xc3\xa9lan"), "\xc3\x89lan");  // é
    EXPECT_EQ(capitalize("Zed"), "Zed");
    EXPECT_EQ(capitalize("1st"), "1st");
}

TEST_F(FakeWindow, TheWindowRequestWaitsWhileAWebEventIsDelivered) {
    ui_hook_text("p");
    {
        const WebEventScope web(true);
        EXPECT_TRUE(delivering_web_event());
        ui_hook_text("p");
        {
            const WebEventScope desktop(false);
            ui_hook_text("q");
        }
        EXPECT_TRUE(delivering_web_event());
    }
    EXPECT_FALSE(delivering_web_event());
    EXPECT_EQ(shown, (std::vector<std::string>{"p", "q"}));
}

TEST_F(FakeWindow, EventsWithoutAHostAreDropped) {
    ui_set_window("p", "P");
    EXPECT_EQ(ui_hook_event(false, ui_event::Opened{"p"}), EventOutcome::dropped);
    std::vector<std::pair<bool, UiEvent>> queued;
    install_ui_event_hook([&](bool from_web, UiEvent e) {
        queued.emplace_back(from_web, std::move(e));
        return true;
    });
    EXPECT_EQ(ui_hook_event(true, ui_event::Opened{"p"}), EventOutcome::queued);
    EXPECT_EQ(ui_hook_event(false, ui_event::Button{"p", "anything", ""}), EventOutcome::queued);
    remove_ui_event_hook();
    EXPECT_EQ(ui_hook_event(false, ui_event::Opened{"p"}), EventOutcome::dropped);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_TRUE(queued[0].first);
    EXPECT_FALSE(queued[1].first);
}

// Events from the web remote must name something the plugin's UI offers now.
struct WebCase {
    const char* name;
    UiEvent event;
    bool accepted;
};
std::ostream& operator<<(std::ostream& os, const WebCase& c) { return os << c.name; }

class WebEvents : public FakeWindow, public testing::WithParamInterface<WebCase> {
protected:
    void SetUp() override {
        FakeWindow::SetUp();
        ui_set_window("player", "Player");
        ui_set_buttons("player", {{"save", "Save"}});
        ui_set_rows("player", {{"row1", "R", "", false}});
        ui_set_groups("player", {{"g1", "G", "", false}});
        ui_set_menu("player", "Video", {{"settings", "Settings..."}});
        ui_set_file_menu("player", {{"play", "Play"}});
        PluginUiField a;
        a.id = "player";
        a.kind = "choice";
        a.value = "VLC";
        a.options = {"System default", "VLC"};
        PluginUiField b;
        b.id = "custom_args";
        PluginUiField c;
        c.id = "player_path";
        c.kind = "file";
        c.value = "/usr/bin/vlc";
        ui_set_form("player", "settings", "Player", {a, b, c});
        ui_set_file_menu("menuonly", {{"play", "Play"}});
        ui_set_window("other", "Other");
        ui_set_form("other", "settings", "Other", {b});
    }
};

TEST_P(WebEvents, AcceptOnlyWhatIsOffered) {
    install_ui_event_hook([](bool, UiEvent) { return true; });
    EXPECT_EQ(check_web_event(GetParam().event) == std::nullopt, GetParam().accepted);
    EXPECT_EQ(ui_hook_event(true, GetParam().event),
              GetParam().accepted ? EventOutcome::queued : EventOutcome::refused);
    // The desktop is not checked: its windows show only what the plugin offers.
    EXPECT_EQ(ui_hook_event(false, GetParam().event), EventOutcome::queued);
}

using namespace ui_event;
using Values = std::vector<std::pair<std::string, std::string>>;

INSTANTIATE_TEST_SUITE_P(
    Variants, WebEvents,
    testing::Values(
        WebCase{"offered_button", Button{"player", "save", "typed"}, true},
        WebCase{"button_not_offered", Button{"player", "run_anything", ""}, false},
        WebCase{"offered_row", Row{"player", "row1"}, true}, WebCase{"row_not_offered", Row{"player", "g1"}, false},
        WebCase{"offered_group", Group{"player", "g1"}, true},
        WebCase{"group_not_offered", Group{"player", "row1"}, false},
        WebCase{"offered_menu_entry", Menu{"player", "settings"}, true},
        WebCase{"menu_entry_not_offered", Menu{"player", "save"}, false},
        WebCase{"offered_file_entry", FileMenu{"player", "play", std::string(40, 'a'), 0, "a.mkv"}, true},
        WebCase{"file_entry_not_offered", FileMenu{"player", "delete", "h", 0, "a.mkv"}, false},
        WebCase{"file_entry_of_a_plugin_without_window", FileMenu{"menuonly", "play", "h", 1, "x"}, true},
        WebCase{"open_form_with_its_fields", Form{"player", "settings", Values{{"player", "VLC"}, {"custom_args", ""}}},
                true},
        WebCase{"custom_args_changed", Form{"player", "settings", Values{{"custom_args", "-f"}}}, false},
        WebCase{"custom_args_of_another_plugin", Form{"other", "settings", Values{{"custom_args", "-f"}}}, true},
        WebCase{"form_field_not_offered",
                Form{"player", "settings", Values{{"player", "VLC"}, {"custom_program", "/bin/sh"}}}, false},
        WebCase{"form_not_open", Form{"player", "rule", Values{}}, false},
        WebCase{"choice_among_its_options", Form{"player", "settings", Values{{"player", "System default"}}}, true},
        WebCase{"choice_not_offered", Form{"player", "settings", Values{{"player", "Custom"}}}, false},
        WebCase{"file_field_as_offered", Form{"player", "settings", Values{{"player_path", "/usr/bin/vlc"}}}, true},
        WebCase{"file_field_changed", Form{"player", "settings", Values{{"player_path", "/bin/sh"}}}, false},
        WebCase{"cancel_open_form", FormCancelled{"player", "settings"}, true},
        WebCase{"cancel_other_form", FormCancelled{"player", "rule"}, false},
        WebCase{"configure_not_offered", Configure{"player"}, false}, WebCase{"open_window", Opened{"player"}, true},
        WebCase{"open_without_window", Opened{"menuonly"}, false},
        WebCase{"unknown_plugin", Button{"nobody", "save", ""}, false}),
    [](const testing::TestParamInfo<WebCase>& p) { return std::string(p.param.name); });

// The player stores what the form leaves out as empty: from the web that would
// change the arguments as well.
TEST_F(WebEvents, ThePlayersCustomArgumentsStayAsTheDesktopSetThem) {
    PluginUiField args;
    args.id = "custom_args";
    args.value = "--fs {url}";
    ui_set_form("player", "settings", "Player", {args});
    EXPECT_EQ(check_web_event(Form{"player", "settings", Values{}}),
              "the arguments of field custom_args are chosen on the desktop");
    EXPECT_EQ(check_web_event(Form{"player", "settings", Values{{"custom_args", "--fs {url}"}}}), std::nullopt);
    EXPECT_EQ(ui_hook_event(true, Form{"player", "settings", Values{{"custom_args", ""}}}), EventOutcome::refused);
    install_ui_event_hook([](bool, UiEvent) { return true; });
    EXPECT_EQ(ui_hook_event(false, Form{"player", "settings", Values{{"custom_args", ""}}}), EventOutcome::queued);
}

// The plugin keeps the last value of a field: a second one after the value the
// check saw would reach the program the desktop chose.
TEST_F(WebEvents, AFormNamingAFieldTwiceIsRefusedFromTheWeb) {
    PluginUiField args;
    args.id = "custom_args";
    args.value = "--fs {url}";
    ui_set_form("player", "settings", "Player", {args});
    install_ui_event_hook([](bool, UiEvent) { return true; });
    const Form twice{"player", "settings", Values{{"custom_args", "--fs {url}"}, {"custom_args", "--script=x {url}"}}};
    EXPECT_EQ(check_web_event(twice), "the form names field custom_args twice");
    EXPECT_EQ(ui_hook_event(true, twice), EventOutcome::refused);
    // The desktop's own window sends every field the plugin declared, twice-named
    // ones included; the desktop may set these fields anyway.
    EXPECT_EQ(ui_hook_event(false, twice), EventOutcome::queued);
}

TEST_F(WebEvents, ConfigureOnceTheProgramSaysSo) {
    EXPECT_TRUE(check_web_event(Configure{"player"}));
    ui_set_configurable("player", true);
    EXPECT_EQ(check_web_event(Configure{"player"}), std::nullopt);
    ui_close_form("player");
    EXPECT_TRUE(check_web_event(FormCancelled{"player", "settings"}));
}

}  // namespace
