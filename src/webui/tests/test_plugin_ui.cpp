// Plugin surface records: reading UiEvent from the event route's JSON object
// and writing UiSurface for the plugin window document.
#include "webui/remote/plugin_ui.hpp"

#include <gtest/gtest.h>

#include "webui/remote/detail_documents.hpp"

namespace {

// The object as the route passes it on: `plugin` set from the path.
webui::json::ReadResult<webui::UiEvent> read(const std::string& text) {
    auto v = webui::json::parse(text);
    EXPECT_TRUE(v) << v.error().text();
    if (webui::json::Value* plugin = v->find("plugin")) {
        *plugin = webui::json::Value::make_string("rss");
    } else {
        v->members.push_back({"plugin", {}, webui::json::Value::make_string("rss")});
    }
    return webui::read_ui_event(*v);
}

const std::string k_kinds = "`row`, `group`, `button`, `menu`, `filemenu`, `form`, `formcancel`, `configure`, `opened`";

struct EventCase {
    std::string name;
    std::string body;
    std::string expected;  // the reader's message; empty: reads
};

class ReadUiEvent : public testing::TestWithParam<EventCase> {};

TEST_P(ReadUiEvent, Reading) {
    const auto e = read(GetParam().body);
    EXPECT_EQ(e ? std::string() : e.error().message, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadUiEvent,
    testing::Values(
        EventCase{"row_without_id", R"({"kind":"row"})", "missing field `id`"},
        EventCase{"empty_object", "{}", "missing field `kind`"},
        EventCase{"capital_kind", R"({"kind":"Row","id":"1"})", "unknown variant `Row`, expected one of " + k_kinds},
        EventCase{"long_form", R"({"kind":"formcancelled","id":"1"})",
                  "unknown variant `formcancelled`, expected one of " + k_kinds},
        EventCase{"kind_not_text", R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
        EventCase{"button_without_input", R"({"kind":"button","id":"go"})", ""},
        EventCase{"button_input_null", R"({"kind":"button","id":"go","input":null})",
                  "invalid type: null, expected a string"},
        EventCase{"filemenu_without_name", R"({"kind":"filemenu","id":"x","hash":"ab","index":-3})", ""},
        EventCase{"filemenu_without_index", R"({"kind":"filemenu","id":"x","hash":"ab"})", "missing field `index`"},
        EventCase{"filemenu_index_text", R"({"kind":"filemenu","id":"x","hash":"ab","index":"1"})",
                  "invalid type: string \"1\", expected i64"},
        EventCase{"filemenu_index_zero_fraction", R"({"kind":"filemenu","id":"x","hash":"ab","index":1.0})",
                  "invalid type: floating point `1.0`, expected i64"},
        EventCase{"form_without_values", R"({"kind":"form","id":"f"})", ""},
        EventCase{"form_values_object", R"({"kind":"form","id":"f","values":{}})",
                  "invalid type: map, expected a sequence"},
        EventCase{"form_three_strings", R"({"kind":"form","id":"f","values":[["a","b","c"]]})",
                  "invalid length 3, expected a tuple of size 2"},
        EventCase{"form_number_value", R"({"kind":"form","id":"f","values":[["a",1]]})",
                  "invalid type: integer `1`, expected a string"},
        EventCase{"configure_ignores_extras", R"({"kind":"configure","id":"x","junk":[1]})", ""},
        EventCase{"duplicate_id", R"({"kind":"row","id":"1","id":"2"})", "duplicate field `id`"}),
    [](const auto& tc) { return tc.param.name; });

TEST(UiEvent, FieldsArriveAsSentAndThePathNamesThePlugin) {
    const auto form = read(R"({"kind":"form","plugin":"other","id":"f","values":[["a","1"],["a",""]]})");
    ASSERT_TRUE(form);
    const auto& f = std::get<webui::ui_event::Form>(*form);
    EXPECT_EQ(f.plugin, "rss");
    EXPECT_EQ(f.values, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"a", ""}}));
    const auto menu = read(R"({"kind":"filemenu","id":"x","hash":"ab","index":-3})");
    ASSERT_TRUE(menu);
    EXPECT_EQ(std::get<webui::ui_event::FileMenu>(*menu).index, -3);
    EXPECT_EQ(std::get<webui::ui_event::FileMenu>(*menu).name, "");
}

TEST(UiSurface, AnEmptySurfaceWritesEveryMember) {
    EXPECT_EQ(webui::plugin_window_json("rss", {}),
              R"({"name":"rss","title":"","status":"","placeholder":"","buttons":[],"groups":[],"rows":[],)"
              R"("form_id":"","form_title":"","fields":[],"configurable":false})");
}

TEST(UiSurface, RowsFieldsAndButtons) {
    webui::UiSurface s;
    s.title = "Feeds";
    s.buttons = {{"add", "Add"}};
    s.rows = {webui::UiRow{"1", "One", "", true}};
    s.fields = {webui::UiField{"url", "URL", "choice", "b", {"a", "b"}, "pick"}};
    s.configurable = true;
    EXPECT_EQ(webui::plugin_window_json("rss", s),
              R"({"name":"rss","title":"Feeds","status":"","placeholder":"","buttons":[["add","Add"]],"groups":[],)"
              R"("rows":[{"id":"1","title":"One","subtitle":"","selected":true}],"form_id":"","form_title":"",)"
              R"("fields":[{"id":"url","label":"URL","kind":"choice","value":"b","options":["a","b"],"hint":"pick"}],)"
              R"("configurable":true})");
}

}  // namespace
