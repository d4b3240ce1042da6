// The plugin windows' unit of the window controller: the generated window of
// each plugin that has one (plugins/PluginWindow.qml), drawn from the plugin UI
// registry, the same records the web remote serves. It opens a plugin's window
// when the plugin asks (ui_show, through the registry's text hook) or when
// Preferences does, copies the plugin's state onto it after every change (the
// notify hook), and turns what the user does in it into UiEvents for the
// plugin host. It also keeps the main window's plugin menus current and offers
// the details panel the plugins' entries of a file's context menu.
//
// A window whose plugin went away (switched off, or reloaded with the whole
// table emptied) takes no input: when the reloaded plugin describes its window
// again the window shows that, with a new form, and the plugin is told it is
// open; when the plugin does not come back, or the host stopped, the window
// closes. No event is sent for a control the plugin does not show right now.
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include "plugins/ui_registry.hpp"
#include "ui/details/details_rows.hpp"

namespace ui {

class PluginFieldModel;
class PluginItemModel;
class PluginRowModel;
class SharedGlobals;
class UiController;

// Whether the plugin's UI shows, right now, the control the event names: a
// row, group, button, menu entry or file entry with that id, the open form of
// that id, a configure request of a configurable plugin, the window of a
// plugin that has one.
[[nodiscard]] bool plugin_offers(const plugins::UiEvent& event);

// Every plugin's entries of the context menu of a torrent's file (the Files
// tab's PluginFileMenuItem: the entry's id and label, the plugin, and the
// plugin's name with its first letter upper-cased, which the menu shows before
// the label, "Player: Play"), plugins in name order, entries in theirs.
[[nodiscard]] std::vector<PluginFileMenuItem> plugin_file_menu_items();
// A plugin entry was chosen on file `index` (named `name`) of the torrent the
// details panel shows: hands the plugin UiEvent FileMenu. Nothing is sent when
// no torrent is shown (empty hash) or the plugin no longer offers the entry;
// false then, and when no plugin host runs.
bool choose_file_menu_item(const std::string& info_hash, const std::string& plugin, const std::string& id,
                           std::uint64_t index, const std::string& name);

class PluginWindowController : public QObject {
    Q_OBJECT

public:
    // How long a window waits for its reloaded plugin before it closes.
    static constexpr int k_reload_grace_ms = 5000;

    explicit PluginWindowController(UiController& owner);
    ~PluginWindowController() override;
    PluginWindowController(const PluginWindowController&) = delete;
    PluginWindowController& operator=(const PluginWindowController&) = delete;

    // Installs the registry's notify and text hooks: each change of a plugin's
    // state refreshes the menus and windows, a script's ui_show opens its
    // window. Both post to this object; they stop when it goes.
    void install_hooks();

    // Opens or raises the plugin's window; nothing when the plugin has no window.
    void open(const std::string& plugin);
    // The main window's plugin menus, then every open plugin window.
    void refresh();
    // The language changed: every window looks its own texts up again.
    void retranslate();
    // The windows take this colour scheme (0 the system's, 1 dark, 2 light).
    void set_color_scheme(int scheme);

    // Where the markup is loaded from (tests point it elsewhere).
    void set_location(QString location) { m_location = std::move(location); }
    // The plugin's window, for tests: none while it has none.
    [[nodiscard]] QQuickWindow* window(const std::string& plugin) const;

Q_SIGNALS:
    // A plugin's window was opened anew (tests wait for it).
    void window_opened(const QString& plugin);
    // Every open window now shows its plugin's state.
    void refreshed();

private:
    struct Entry;

    [[nodiscard]] Entry* find(const std::string& plugin);
    [[nodiscard]] Entry* entry_of(QObject* window);
    // Makes the window; none (logged) when it cannot be made.
    std::unique_ptr<Entry> create(const std::string& plugin);
    void connect_window(Entry& entry);
    void forget_hidden();
    void apply(Entry& entry, const plugins::PluginUiState& state);
    bool show(Entry& entry, const plugins::PluginUiState& state);
    void refresh_windows();
    // The plugin went away: the window takes no input until it comes back.
    void orphan(Entry& entry);
    void close_orphan(const std::string& plugin);
    void fit_to_screen(Entry& entry);
    // Where a window made now goes: centred on the main window the first time
    // the plugin's window shows in this run, else where its last one was.
    void place_new(Entry& entry);
    // Sends the event unless the window is waiting for its plugin or the
    // plugin no longer shows that control.
    void send(const Entry& entry, plugins::UiEvent event);

private Q_SLOTS:
    void on_button_clicked(const QString& id, const QString& input);
    void on_row_clicked(const QString& id);
    void on_group_clicked(const QString& id);
    void on_browse_field(const QString& id, const QString& label);
    void on_form_saved();
    void on_form_cancelled();
    void on_close_requested();

private:
    UiController& m_owner;
    QString m_location = QStringLiteral("qrc:/Ferrowisp/Ui/plugins/");
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> m_windows;
    // The registry's count of emptyings when the windows were last refreshed.
    std::uint64_t m_generation = 0;
    int m_color_scheme = 0;
    // Where each plugin's window was when it was last destroyed in this run.
    std::map<std::string, QPoint, std::less<>> m_places;

    // What the registry's hooks post through: cleared when this object goes,
    // so that a hook called later on the host's thread posts nothing.
    struct Relay;
    std::shared_ptr<Relay> m_relay;
};

}  // namespace ui
