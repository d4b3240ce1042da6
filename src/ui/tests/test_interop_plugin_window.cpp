// A plugin's window as a person meets it, opened through the window controller
// over a real torrent service, with the plugin's state written into the plugin
// UI registry as the host would and the events the host would get recorded:
// the lists and the input bar report ids, the form's editors keep what is typed
// and Save sends it, every text of the plugin shows as plain text, a control
// the plugin took away sends nothing, a window whose plugin went away waits
// and then closes or shows the plugin again, and a language change relabels
// the window's own texts. Screenshots in both themes and at the minimum size.
#include <gtest/gtest.h>

#include "core/profile.hpp"
#include "plugin_window_test.hpp"
#include "plugins/host.hpp"
#include "ui/preferences/preferences.hpp"

namespace {

using namespace std::chrono_literals;
using ui::testing::find_shown;
using ui::testing::save_screenshot;
using ui::testing::wait_until;
namespace ev = plugins::ui_event;
using Events = std::vector<plugins::UiEvent>;

constexpr const char* k_plugin = "probe";

class PluginWindow : public ui::testing::PluginWindowTest {
protected:
    // A surface with a bit of everything, each text marked up as a page would be.
    static void describe_lists() {
        plugins::ui_set_window(k_plugin, "Probe <b>window</b>");
        plugins::ui_set_status(k_plugin, "Status with <i>markup</i> & more");
        plugins::ui_set_input(k_plugin, "Feed <u>URL</u>");
        plugins::ui_set_buttons(k_plugin, {{"add", "Add <b>it</b>"}, {"other", "Other"}});
        plugins::ui_set_groups(k_plugin,
                               {{"g1", "Group <b>one</b>", "first group", true}, {"g2", "Group two", "", false}});
        plugins::ui_set_rows(
            k_plugin, {{"r1", "Row &amp; one", "its <i>subtitle</i>", false}, {"r2", "<b>Row two</b>", "", true}});
    }
    static std::vector<plugins::PluginUiField> form_fields() {
        return {{"name",
                 "Name <b>",
                 "text",
                 "first",
                 {},
                 "A <i>hint</i> that is long enough to wrap onto a second line "
                 "when the window is at its narrowest width."},
                {"count", "Count", "number", "15", {}, ""},
                {"on", "Switch <b>on</b>", "check", "0", {}, "Any non-empty value shows ticked."},
                {"pick", "Pick one", "choice", "c", {"a", "b <i>"}, ""},
                {"path", "Program", "file", "", {}, "Browse to it."},
                {"path", "Program again", "file", "", {}, ""}};
    }
    QQuickWindow* open_probe() {
        log.install();
        open_controller();
        return open_window(k_plugin);
    }
};

TEST_F(PluginWindow, ListsAndInputBarShowPlainTextAndReportIds) {
    describe_lists();
    QQuickWindow* w = open_probe();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(log.events(), (Events{ev::Opened{k_plugin}}));
    log.clear();
    EXPECT_EQ(w->title(), "Probe <b>window</b>");
    EXPECT_EQ(w->width(), 620);
    EXPECT_EQ(w->height(), 440);
    for (const char* shown :
         {"Status with <i>markup</i> & more", "Feed <u>URL</u>", "Add <b>it</b>", "Group <b>one</b>", "first group",
          "Row &amp; one", "its <i>subtitle</i>", "<b>Row two</b>"}) {
        QQuickItem* item = find_shown(w->contentItem(), shown);
        ASSERT_NE(item, nullptr) << shown;
        if (item->property("textFormat").isValid()) {
            EXPECT_EQ(item->property("textFormat").toInt(), Qt::PlainText) << shown;
        }
    }
    for (const char* theme_id : {"light", "dark"}) {
        theme(theme_id);
        save_screenshot(w, QString("plugin_window_lists_%1").arg(theme_id));
    }

    type_into(w, named(w, "plugin_input"), "http://example.org/feed");
    click(w, "Other");
    QTest::keyClick(w, Qt::Key_Return);
    click(w, "Row &amp; one");
    click(w, "Group two");
    EXPECT_EQ(log.events(), (Events{ev::Button{k_plugin, "other", "http://example.org/feed"},
                                    ev::Button{k_plugin, "add", "http://example.org/feed"}, ev::Row{k_plugin, "r1"},
                                    ev::Group{k_plugin, "g2"}}));
    EXPECT_EQ(w->property("input").toString(), "http://example.org/feed") << "a press keeps the typed text";

    // The plugin owns the selection: a click changed nothing until it answers.
    plugins::ui_set_rows(k_plugin, {{"r1", "Row &amp; one", "its <i>subtitle</i>", true}});
    EXPECT_TRUE(wait_until([&] { return !shows(w, "<b>Row two</b>"); }, 5s));

    // Narrowest: no narrower than 360, and wide enough for the field and both buttons.
    EXPECT_GE(w->minimumWidth(), 360);
    EXPECT_EQ(w->minimumHeight(), 240);
    EXPECT_GE(w->maximumHeight(), 440) << "the screen limit";
    w->resize(w->minimumWidth(), w->minimumHeight());
    QTest::qWait(200);
    const QQuickItem* field = named(w, "plugin_input");
    const QQuickItem* first = find_shown(w->contentItem(), "Add <b>it</b>");
    EXPECT_GE(field->width(), 160);
    EXPECT_LE(field->mapToScene({field->width(), 0}).x() + 8, first->mapToScene({0, 0}).x() + 0.5);
    save_screenshot(w, "plugin_window_lists_minimum");
}

TEST_F(PluginWindow, AFreshWindowShowsOnlyTheEmptyRowsText) {
    plugins::ui_set_window(k_plugin, "Empty");
    QQuickWindow* w = open_probe();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(shows(w, "Nothing to show yet"));
    for (const char* absent : {"plugin_input_bar", "plugin_groups", "plugin_status", "plugin_header", "plugin_form"}) {
        const auto* loader = named(w, absent);
        ASSERT_NE(loader, nullptr) << absent;
        EXPECT_FALSE(loader->isVisible()) << absent;
    }
    // Buttons without a placeholder: a bar of buttons only, at its right end.
    plugins::ui_set_buttons(k_plugin, {{"a", "One"}, {"b", "Two"}});
    ASSERT_TRUE(wait_until([&] { return shows(w, "Two"); }, 5s));
    EXPECT_FALSE(named(w, "plugin_input")->isVisible()) << "no placeholder, no field";
    const QQuickItem* two = find_shown(w->contentItem(), "Two");
    EXPECT_NEAR(two->mapToScene({two->width(), 0}).x(), w->width() - 12, 1);
    save_screenshot(w, "plugin_window_empty");
}

TEST_F(PluginWindow, TheFormKeepsWhatIsTypedAndSaveSendsIt) {
    describe_lists();
    plugins::ui_set_form(k_plugin, "settings", "Settings <b>form</b>", form_fields());
    QQuickWindow* w = open_probe();
    ASSERT_NE(w, nullptr);
    log.clear();
    EXPECT_TRUE(shows(w, "Settings <b>form</b>"));
    EXPECT_FALSE(named(w, "plugin_input_bar")->isVisible()) << "a form replaces the lists";
    EXPECT_EQ(named(w, "check_editor")->property("checked").toBool(), true) << "\"0\" shows ticked";
    EXPECT_EQ(named(w, "choice_editor")->property("currentIndex").toInt(), -1) << "c is not an option";
    for (const char* theme_id : {"light", "dark"}) {
        theme(theme_id);
        save_screenshot(w, QString("plugin_window_form_%1").arg(theme_id));
    }

    type_into(w, named(w, "text_editor"), "er");
    click_named(w, "check_editor");
    // Typing into a numeric field keeps exactly the text.
    QQuickItem* count = nullptr;
    for (auto* item : all_named(w, "text_editor")) {
        if (item->property("text").toString() == "15") {
            count = item;
        }
    }
    type_into(w, count, "0");
    file_to_pick = "/home/user/bin/player";
    click_named(w, "file_browse");
    ASSERT_EQ(picker_titles, (std::vector<QString>{"Program"}));
    // The plugin sends the same form again while the user types: nothing typed is lost.
    auto relabelled = form_fields();
    relabelled[0].label = "Renamed";
    relabelled[0].value = "reset";
    plugins::ui_set_form(k_plugin, "settings", "Settings <b>form</b>", relabelled);
    QTest::qWait(200);
    EXPECT_TRUE(shows(w, "Name <b>")) << "the same form keeps its labels";
    click_named(w, "form_save");
    ASSERT_EQ(log.events().size(), 1U);
    EXPECT_EQ(log.events()[0], (plugins::UiEvent{ev::Form{k_plugin,
                                                          "settings",
                                                          {{"name", "firster"},
                                                           {"count", "150"},
                                                           {"on", ""},
                                                           {"pick", "c"},
                                                           {"path", "/home/user/bin/player"},
                                                           {"path", ""}}}}));
    click_named(w, "form_cancel");
    EXPECT_EQ(log.events().back(), (plugins::UiEvent{ev::FormCancelled{k_plugin, "settings"}}));
    EXPECT_TRUE(w->isVisible()) << "Save and Cancel leave the window to the plugin";

    // Another field list is another form: its values replace the typed ones.
    relabelled.pop_back();
    plugins::ui_set_form(k_plugin, "settings", "Settings", relabelled);
    ASSERT_TRUE(wait_until([&] { return shows(w, "Renamed"); }, 5s));
    EXPECT_EQ(named(w, "text_editor")->property("text").toString(), "reset");
    EXPECT_FALSE(shows(w, "Settings <b>form</b>"));

    // Closing the form brings the lists back with the input as it was.
    plugins::ui_close_form(k_plugin);
    ASSERT_TRUE(wait_until([&] { return shows(w, "Add <b>it</b>"); }, 5s));

    // Escape hides the window and tells the plugin nothing; the next open makes it anew.
    const std::size_t before = log.events().size();
    w->requestActivate();
    QTest::keyClick(w, Qt::Key_Escape);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(log.events().size(), before);
    plugin_windows().open(k_plugin);
    EXPECT_TRUE(wait_until([&] { return log.events().size() == before + 1; }, 5s));
    EXPECT_EQ(log.events().back(), (plugins::UiEvent{ev::Opened{k_plugin}}));
    EXPECT_NE(plugin_window(k_plugin), nullptr);
}

TEST_F(PluginWindow, ChoicesAndChecksWriteTheirValuesAtOnce) {
    plugins::ui_set_window(k_plugin, "Probe");
    plugins::ui_set_form(k_plugin, "f", "", form_fields());
    QQuickWindow* w = open_probe();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(named(w, "plugin_header")->isVisible()) << "no title, no heading";
    QQuickItem* choice = named(w, "choice_editor");
    // Its list, open, shows the options as they are.
    QTest::mouseClick(w, Qt::LeftButton, {}, ui::testing::centre_of(choice));
    ASSERT_TRUE(wait_until([&] { return shows(w, "b <i>"); }, 5s));
    save_screenshot(w, "plugin_window_choice_open");
    QTest::keyClick(w, Qt::Key_Escape);
    EXPECT_TRUE(w->isVisible()) << "Escape closed the list, not the window";
    QMetaObject::invokeMethod(choice, "activated", Q_ARG(int, 1));
    QQuickItem* check = named(w, "check_editor");
    click_named(w, "check_editor");
    click_named(w, "check_editor");
    EXPECT_TRUE(check->property("checked").toBool());
    log.clear();
    click_named(w, "form_save");
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1U);
    const auto& form = std::get<ev::Form>(events[0]);
    EXPECT_EQ(form.values[2], (std::pair<std::string, std::string>{"on", "1"}));
    EXPECT_EQ(form.values[3], (std::pair<std::string, std::string>{"pick", "b <i>"}));
}

TEST_F(PluginWindow, AControlThePluginTookAwaySendsNothing) {
    describe_lists();
    QQuickWindow* w = open_probe();
    ASSERT_NE(w, nullptr);
    log.clear();
    // Between the plugin's change and the window's redraw: the old ids are gone.
    plugins::ui_set_buttons(k_plugin, {{"other", "Other"}});
    plugins::ui_set_rows(k_plugin, {});
    QMetaObject::invokeMethod(w, "button_clicked", Q_ARG(QString, "add"), Q_ARG(QString, "x"));
    QMetaObject::invokeMethod(w, "row_clicked", Q_ARG(QString, "r1"));
    QMetaObject::invokeMethod(w, "form_saved");
    QMetaObject::invokeMethod(w, "button_clicked", Q_ARG(QString, "other"), Q_ARG(QString, "x"));
    EXPECT_EQ(log.events(), (Events{ev::Button{k_plugin, "other", "x"}}));
    // Nor a menu entry the plugin took away while its menu was open.
    plugins::ui_set_menu(k_plugin, "Probe", {{"go", "Go"}});
    settle();
    controller->main_window()->on_plugin_menu_opened(0);
    controller->window()->setProperty("open_plugin_menu", 0);
    plugins::ui_set_menu(k_plugin, "Probe", {{"stay", "Stay"}});
    controller->main_window()->on_plugin_menu_entry_chosen("go");
    controller->main_window()->on_plugin_menu_entry_chosen("stay");
    EXPECT_EQ(log.events().back(), (plugins::UiEvent{ev::Menu{k_plugin, "stay"}}));
    EXPECT_EQ(log.events().size(), 2U);
}

TEST_F(PluginWindow, AWindowWaitsForItsReloadedPluginAndShowsItAgain) {
    // A plugin host runs (over an empty plugins folder), so a reload may bring the plugin back.
    const core::Profile profile(quiet.store().folder(), std::chrono::system_clock::now(), false);
    core::settings::plugins::enabled.set(*config, true);
    plugins::start(service, *config, profile);
    ASSERT_TRUE(wait_until([] { return plugins::host_running(); }, 5s));
    describe_lists();
    plugins::ui_set_form(k_plugin, "settings", "Old form", form_fields());
    QQuickWindow* w = open_probe();
    ASSERT_NE(w, nullptr);
    type_into(w, named(w, "text_editor"), " typed");
    log.clear();
    // A reload empties the table; a click meanwhile reaches nobody.
    plugins::ui_clear();
    ASSERT_TRUE(wait_until([&] { return w->property("inert").toBool(); }, 5s));
    QMetaObject::invokeMethod(w, "form_saved");
    EXPECT_TRUE(log.events().empty());
    save_screenshot(w, "plugin_window_waiting");
    // The reloaded plugin describes the same form again, in other words: a new
    // instance, so the form is new and the plugin hears its window is open.
    auto fields = form_fields();
    fields[0].label = "Nom";
    plugins::ui_set_window(k_plugin, "Probe again");
    plugins::ui_set_form(k_plugin, "settings", "Old form", fields);
    ASSERT_TRUE(wait_until([&] { return !w->property("inert").toBool(); }, 5s));
    EXPECT_TRUE(wait_until([&] { return shows(w, "Nom"); }, 5s));
    EXPECT_EQ(named(w, "text_editor")->property("text").toString(), "first");
    EXPECT_EQ(w->title(), "Probe again");
    EXPECT_EQ(log.events(), (Events{ev::Opened{k_plugin}}));
    EXPECT_TRUE(w->isVisible());
    core::settings::plugins::enabled.set(*config, false);
    plugins::start(service, *config, profile);
    EXPECT_TRUE(plugins::wait_until_stopped(30s));
}

TEST_F(PluginWindow, AWindowWhosePluginDoesNotComeBackCloses) {
    describe_lists();
    QQuickWindow* w = open_probe();
    ASSERT_NE(w, nullptr);
    log.clear();
    // No plugin host runs here: the emptied table brings nobody back.
    plugins::ui_clear();
    EXPECT_TRUE(wait_until([&] { return !w->isVisible(); }, 3s));
    QMetaObject::invokeMethod(w, "button_clicked", Q_ARG(QString, "add"), Q_ARG(QString, ""));
    EXPECT_TRUE(log.events().empty());
    // A later open finds no window to show.
    plugin_windows().open(k_plugin);
    EXPECT_TRUE(log.events().empty());
}

TEST_F(PluginWindow, ALanguageChangeRelabelsTheWindowsOwnTexts) {
    plugins::ui_set_window(k_plugin, "Probe");
    QQuickWindow* w = open_probe();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(shows(w, "Nothing to show yet"));
    core::settings::locale_name.set(*config, "de-DE");
    controller->request_refresh();
    EXPECT_TRUE(wait_until([&] { return shows(w, "Noch nichts anzuzeigen"); }, 10s));
    plugins::ui_set_form(k_plugin, "f", "Form", form_fields());
    EXPECT_TRUE(wait_until([&] { return shows(w, "Speichern") && shows(w, "Abbrechen"); }, 5s));
    EXPECT_TRUE(shows(w, "Durchsuchen..."));
    save_screenshot(w, "plugin_window_form_de");
}

// Preferences asks for a plugin's window by name; the controller opens it as the
// menu bar's entry does.
TEST_F(PluginWindow, TheWindowRequestOfPreferencesOpensIt) {
    plugins::ui_set_window(k_plugin, "Requested");
    log.install();
    open_controller();
    QSignalSpy unanswered(controller.get(), &ui::UiController::window_requested);
    // As the Open button of the plugin's row raises it.
    ASSERT_NE(controller->preferences(), nullptr);
    Q_EMIT controller->preferences()->window_requested(QStringLiteral("plugin:") + QString::fromLatin1(k_plugin));
    QQuickWindow* w = plugin_window(k_plugin);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    EXPECT_EQ(unanswered.count(), 0);
}

TEST_F(PluginWindow, APluginWithoutAWindowOpensNothing) {
    plugins::ui_set_menu(k_plugin, "", {{"a", "A"}});
    log.install();
    open_controller();
    plugin_windows().open(k_plugin);
    plugin_windows().open("nobody");
    EXPECT_EQ(plugin_window(k_plugin), nullptr);
    EXPECT_TRUE(log.events().empty());
}

}  // namespace
