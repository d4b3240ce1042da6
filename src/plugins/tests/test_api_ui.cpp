// The window functions as a script calls them: how arrays of maps are read into
// the plugin's UI record, the menu limit, form fields, and ui_show through a
// fake window.
#include <gtest/gtest.h>

#include "plugins/detail/api_families.hpp"
#include "plugins/loader.hpp"
#include "plugins/ui_registry.hpp"
#include "support/plugin_fixtures.hpp"
#include "swarmkeep/base/log.hpp"

namespace {

using namespace plugins;

class UiFunctions : public testing::Test {
protected:
    void SetUp() override {
        ui_shutdown();
        engine.set_limits(plugin_limits());
        api::detail::install_ui(engine, "p");
        api::detail::install_always(engine, "p");
    }
    void TearDown() override { ui_shutdown(); }
    void eval(const std::string& script) {
        const auto r = engine.eval(script);
        ASSERT_TRUE(r) << script << ": " << r.error().to_string();
    }
    [[nodiscard]] PluginUiState state() const { return ui_state("p").value_or(PluginUiState{}); }

    rhai::Engine engine;
};

TEST_F(UiFunctions, RowsKeepMapsAndReadOnlyStringsAndTrue) {
    eval(R"(ui_rows([#{ id: "a", title: 5 }, "plain", #{ id: "b", selected: "yes" }, #{ id: "c", selected: true }]))");
    EXPECT_EQ(state().rows,
              (std::vector<PluginUiRow>{{"a", "", "", false}, {"b", "", "", false}, {"c", "", "", true}}));
    eval(R"(ui_groups([#{ id: "g", title: "G", subtitle: "s" }]))");
    EXPECT_EQ(state().groups, (std::vector<PluginUiRow>{{"g", "G", "s", false}}));
}

TEST_F(UiFunctions, ButtonsTextsAndTheConfigureFlag) {
    eval(R"(ui_window("W"); ui_status("S"); ui_input("I"); ui_configurable(true);
            ui_buttons([#{ id: "add", label: "Add" }, 3, #{ label: "no id" }]))");
    const auto s = state();
    EXPECT_EQ(s.title, "W");
    EXPECT_EQ(s.status, "S");
    EXPECT_EQ(s.placeholder, "I");
    EXPECT_TRUE(s.configurable);
    EXPECT_EQ(s.buttons, (std::vector<PluginUiItem>{{"add", "Add"}, {"", "no id"}}));
}

TEST_F(UiFunctions, MenusKeepTwentyEntriesAndSayWhy) {
    swarmkeep::log::Capture capture;
    eval(R"(let items = []; for i in 1..=25 { items.push(#{ id: `${i}`, label: "L" }); } ui_menu("", items);
            ui_file_menu(items))");
    const auto s = state();
    ASSERT_EQ(s.menu.size(), 20u);
    EXPECT_EQ(s.menu.front().id, "1");
    EXPECT_EQ(s.menu.back().id, "20");
    EXPECT_EQ(s.file_menu.size(), 20u);
    EXPECT_EQ(ui_menus(), (std::vector<std::pair<std::string, std::string>>{{"p", "p"}}));
    const auto records = capture.records();
    const auto n = std::count_if(records.begin(), records.end(), [](const auto& r) {
        return r.level == swarmkeep::log::Level::warn && r.target == "plugin" &&
               r.message == "p: a menu may have 20 items, 25 were given - the rest are ignored";
    });
    EXPECT_EQ(n, 2);
}

TEST_F(UiFunctions, FormFieldsAndClosing) {
    eval(R"(ui_form("settings", "Settings", [
                #{ id: "player", kind: "choice", label: "Play with", value: "VLC", options: "a\r\n\r\nb\n",
                   hint: "h" },
                #{ id: "n", kind: "", value: 7 },
                "not a map"]))");
    auto s = state();
    EXPECT_EQ(s.form_id, "settings");
    EXPECT_EQ(s.form_title, "Settings");
    ASSERT_EQ(s.fields.size(), 2u);
    EXPECT_EQ(s.fields[0], (PluginUiField{"player", "Play with", "choice", "VLC", {"a", "b"}, "h"}));
    EXPECT_EQ(s.fields[1], (PluginUiField{"n", "", "text", "", {}, ""}));
    eval(R"(ui_form("settings", "Settings", []))");
    EXPECT_EQ(state().form_id, "");
    eval(R"(ui_form("x", "X", [#{ id: "f" }]); ui_form_close())");
    s = state();
    EXPECT_EQ(s.form_id, "");
    EXPECT_TRUE(s.fields.empty());
}

TEST_F(UiFunctions, ShowAsksTheWindowUnlessAWebEventIsBeingAnswered) {
    plugins_test::FakeWindow window;
    eval("ui_show()");
    {
        const WebEventScope web(true);
        eval("ui_show()");
    }
    EXPECT_EQ(window.shown(), std::vector<std::string>{"p"});
    // ui_show changes no record.
    EXPECT_EQ(ui_state("p"), std::nullopt);
}

TEST_F(UiFunctions, EachCallRefreshesOnce) {
    plugins_test::FakeWindow window;
    eval(R"(ui_window("W"); ui_rows([]); ui_icon("M 1 1 Z"))");
    EXPECT_EQ(window.refreshes(), 3);
}

}  // namespace
