// The Preferences dialog's unit of the window controller: makes the dialog
// (preferences/PreferencesDialog.qml) at its first opening and keeps it, fills
// it from the settings whenever it opens hidden, answers its actions (the
// pickers, the labels, filters and tags, the plugins, the database page, the
// web interface page's warning) and, on OK, checks and writes every value,
// restarts the web interface, brings the windows' language and theme in line
// and has the torrent service rebuild its engine. Closing only hides it.
// Everything the dialog shows is one of its root properties; UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QTimer>
#include <QVariant>

#include "plugins/plugin_files.hpp"
#include "plugins/ui_registry.hpp"

namespace ui {

class SharedGlobals;
class UiController;

class PreferencesController : public QObject {
    Q_OBJECT

public:
    explicit PreferencesController(UiController& owner);
    ~PreferencesController() override;
    PreferencesController(const PreferencesController&) = delete;
    PreferencesController& operator=(const PreferencesController&) = delete;

    // Shows the dialog over the main window: made at the first call; a hidden
    // one is filled again from the settings (its page and open sections stay);
    // a visible one is only raised, keeping what was typed. Error (nothing
    // shown): why it could not be made.
    std::expected<void, std::string> open();
    // The dialog, once made; shown or hidden.
    [[nodiscard]] QQuickWindow* window() const { return m_dialog; }
    [[nodiscard]] bool visible() const { return m_dialog && m_dialog->isVisible(); }

    // The dialog's values written to the settings, after the checks that refuse
    // a value (then nothing is written): true when all was stored; otherwise
    // the dialog says what failed and keeps what was typed. OK's first step.
    bool apply();
    // The language changed: every text again, and the choice lists in it.
    void retranslate();

    // Where the markup is loaded from (tests point it elsewhere).
    void set_location(QString location) { m_location = std::move(location); }

Q_SIGNALS:
    // The dialog was hidden (OK, Cancel, its close button).
    void closed();
    // OK was handled; `closed_dialog` false when it stays open with a message.
    void confirmed(bool closed_dialog);
    // A plugin's own window was asked for ("plugin:" and its name).
    void window_requested(const QString& what);

private Q_SLOTS:
    void on_accept();
    void on_cancel();
    void on_browse_save_path();
    void on_browse_incomplete_path();
    void on_browse_move_completed_path();
    void on_browse_watch_path();
    void on_browse_label_save_path();
    void on_browse_ip_filter();
    void on_browse_certificate();
    void on_browse_private_key();
    void on_check_web_settings();
    void on_reset_web_login_limits();
    void on_export_settings();
    void on_import_settings();
    void on_set_default_associations();
    void on_set_database_encryption(bool enable);
    void on_add_tag();
    void on_delete_tag();
    void on_select_label(int row);
    void on_save_label();
    void on_delete_label();
    void on_select_filter(int row);
    void on_save_filter();
    void on_delete_filter();
    void on_check_filter_expression(const QString& expression);
    void on_open_plugin(int row);
    void on_configure_plugin(int row);
    void on_set_plugin_enabled(int row, bool enabled);
    void on_approve_plugin(int row);
    void on_open_plugins_folder();
    void on_set_schedule_day(int day, bool checked);
    // Any value of the dialog changed: a refusal in the footer is checked again.
    void on_value_changed();
    // While the dialog shows: the plugin rows follow their plugins' windows.
    void on_plugin_watch();

private:
    bool create(std::string& error);
    void connect_dialog();
    void show();
    void close();
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Filling (preferences_load.cpp): everything, the six pages of settings
    // with the choice lists, the lists of the labels page, the web page, the
    // plugins, the tags and the database state.
    void populate();
    void load();
    void fill_choice_lists();
    void fill_label_filter_lists();
    void fill_tags();
    void fill_web_page();
    // With `keep_switches` the plugins' switches and the host's switch keep
    // what the user set and did not confirm yet.
    void fill_plugins(bool keep_switches);
    void show_database_state();
    void show_web_status();
    void show_web_problem();
    [[nodiscard]] QString web_problem_text() const;

    // Writing (preferences_apply.cpp): the checks that refuse values, then the
    // rows; the keys that could not be written are collected.
    // A value that stops OK: what the footer says and the page that holds it.
    struct Refusal {
        QString text;
        int page = 0;
    };
    [[nodiscard]] std::optional<Refusal> refusal() const;
    void write_values(std::vector<std::string>& failed);
    bool restart_web_interface();

    // The dialog's root properties.
    void set(const char* name, const QVariant& value);
    [[nodiscard]] QVariant get(const char* name) const;
    [[nodiscard]] QString text(const char* name) const { return get(name).toString(); }
    [[nodiscard]] bool flag(const char* name) const { return get(name).toBool(); }
    [[nodiscard]] int number(const char* name) const { return get(name).toInt(); }
    // A drop-down given a new list shows its first entry, whatever position the
    // dialog holds: the position is handed to it again, through another value
    // so that its binding sees a change.
    void show_position(const char* name, int position);
    // The key's window text (not named `tr`: QObject::tr would take a literal key untranslated).
    [[nodiscard]] QString text_of_key(std::string_view key) const;
    void pick_folder_into(std::string_view title_key, const char* property);
    void pick_file_into(std::string_view key, const std::vector<std::string>& extensions, const char* property);
    // A failed save's message in the footer, or none.
    void report(const QString& message);
    // The footer's "settings could not be applied" message naming what failed.
    void report_failed_save(const std::string& what);
    // The label and filter editors emptied after a save or delete, and the lists shown anew.
    void clear_label_editor();
    void clear_filter_editor();
    // A refused value's message in the footer: it goes once the value is mended.
    void report_refusal(const QString& message);

    UiController& m_owner;
    QString m_location = QStringLiteral("qrc:/Ferrowisp/Ui/preferences/");
    QPointer<QQuickWindow> m_dialog;
    bool m_refusal_shown = false;
    // A plugin started from the dialog (approved, switched on) opens its window
    // a moment later, on the host's thread: the rows are checked a few times a
    // second while the dialog shows.
    QTimer* m_plugin_watch = nullptr;
    std::vector<plugins::PluginWindowEntry> m_plugin_windows;
    SharedGlobals* m_globals = nullptr;

    // What the dialog's lists stand for, as the user saw them, so that a row
    // names a record rather than a place in a list read again.
    std::vector<std::int32_t> m_label_ids;
    std::vector<std::int32_t> m_filter_ids;
    std::vector<std::int32_t> m_tag_ids;
    std::vector<std::int32_t> m_watch_label_ids;  // after "none"
    std::vector<std::string> m_language_codes;
    // The plugins as listed to the user: an approval grants what its row showed.
    std::vector<plugins::PluginListing> m_plugins;
};

}  // namespace ui
