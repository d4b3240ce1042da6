// The plugin windows' unit.
#include "ui/plugins/plugin_windows.hpp"

#include <algorithm>
#include <mutex>

#include <QIcon>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScreen>

#include "core/settings.hpp"
#include "plugins/host.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/tray_icon.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/details/details_panel.hpp"
#include "ui/dialogs/dialog_slot.hpp"
#include "ui/main/main_window.hpp"
#include "ui/plugins/plugin_models.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace ui {

namespace log = swarmkeep::log;
namespace ev = plugins::ui_event;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

template <class Items>
bool has_id(const Items& items, std::string_view id) {
    return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.id == id; });
}

QString text(const std::string& s) { return QString::fromStdString(s); }

// What the event is, for the log.
std::string_view kind_of(const plugins::UiEvent& event) {
    static constexpr std::string_view kinds[] = {"row",  "group",      "button",    "menu",  "filemenu",
                                                 "form", "formcancel", "configure", "opened"};
    return kinds[event.index()];
}

}  // namespace

bool plugin_offers(const plugins::UiEvent& event) {
    const auto state = plugins::ui_state(plugins::event_plugin(event));
    if (!state) {
        return false;
    }
    const plugins::PluginUiState& s = *state;
    struct Offers {
        const plugins::PluginUiState& s;
        bool operator()(const ev::Row& e) const { return has_id(s.rows, e.id); }
        bool operator()(const ev::Group& e) const { return has_id(s.groups, e.id); }
        bool operator()(const ev::Button& e) const { return has_id(s.buttons, e.id); }
        bool operator()(const ev::Menu& e) const { return has_id(s.menu, e.id); }
        bool operator()(const ev::FileMenu& e) const { return has_id(s.file_menu, e.id); }
        bool operator()(const ev::Form& e) const { return !s.form_id.empty() && e.id == s.form_id; }
        bool operator()(const ev::FormCancelled& e) const { return !s.form_id.empty() && e.id == s.form_id; }
        bool operator()(const ev::Configure&) const { return s.configurable; }
        bool operator()(const ev::Opened&) const { return !s.title.empty(); }
    };
    return std::visit(Offers{s}, event);
}

std::vector<PluginFileMenuItem> plugin_file_menu_items() {
    std::vector<PluginFileMenuItem> out;
    for (const auto& entry : plugins::ui_file_menu_entries()) {
        out.push_back({text(entry.id), text(entry.label), text(entry.plugin), text(plugins::capitalize(entry.plugin))});
    }
    return out;
}

bool choose_file_menu_item(const std::string& info_hash, const std::string& plugin, const std::string& id,
                           std::uint64_t index, const std::string& name) {
    if (info_hash.empty()) {
        return false;
    }
    plugins::UiEvent event{ev::FileMenu{plugin, id, info_hash, index, name}};
    if (!plugin_offers(event)) {
        log::debug(k_target, "plugin {} no longer offers the file entry {}", plugin, id);
        return false;
    }
    return plugins::ui_hook_event(false, std::move(event)) == plugins::EventOutcome::queued;
}

// One plugin's window and what the controller keeps beside it.
struct PluginWindowController::Entry {
    std::string plugin;
    QPointer<QQuickWindow> window;
    SharedGlobals* globals = nullptr;
    PluginItemModel* buttons = nullptr;
    PluginRowModel* groups = nullptr;
    PluginRowModel* rows = nullptr;
    PluginFieldModel* fields = nullptr;
    // The form the window shows: its id, and the fields are the model's.
    std::string form_id;
    // Its plugin went away; the window waits for it, taking no input.
    bool orphaned = false;
    QTimer* grace = nullptr;
    int grace_left_ms = 0;
};

struct PluginWindowController::Relay {
    std::mutex lock;
    PluginWindowController* target = nullptr;
    bool refresh_posted = false;
};

PluginWindowController::PluginWindowController(UiController& owner)
    : m_owner(owner), m_relay(std::make_shared<Relay>()) {
    m_relay->target = this;
}

PluginWindowController::~PluginWindowController() {
    {
        const std::lock_guard lock(m_relay->lock);
        m_relay->target = nullptr;
    }
    plugins::set_ui_hooks(nullptr, nullptr);
    for (auto& [name, entry] : m_windows) {
        delete entry->window.data();
    }
}

void PluginWindowController::install_hooks() {
    std::shared_ptr<Relay> relay = m_relay;
    // Both run on the plugin host's thread and only post to this object. A
    // refresh already posted and not yet begun takes every later change too,
    // since it reads the registry when it runs.
    auto notify = [relay] {
        const std::lock_guard lock(relay->lock);
        if (!relay->target || relay->refresh_posted) {
            return;
        }
        relay->refresh_posted = true;
        PluginWindowController* target = relay->target;
        QMetaObject::invokeMethod(
            target,
            [target, relay] {
                {
                    const std::lock_guard inner(relay->lock);
                    relay->refresh_posted = false;
                }
                target->refresh();
            },
            Qt::QueuedConnection);
    };
    auto show = [relay](const std::string& plugin) {
        const std::lock_guard lock(relay->lock);
        if (!relay->target) {
            return;
        }
        PluginWindowController* target = relay->target;
        QMetaObject::invokeMethod(
            target, [target, plugin] { target->open(plugin); }, Qt::QueuedConnection);
    };
    plugins::set_ui_hooks(std::move(notify), std::move(show));
}

PluginWindowController::Entry* PluginWindowController::find(const std::string& plugin) {
    const auto it = m_windows.find(plugin);
    return it == m_windows.end() ? nullptr : it->second.get();
}

PluginWindowController::Entry* PluginWindowController::entry_of(QObject* window) {
    for (auto& [name, entry] : m_windows) {
        if (entry->window && static_cast<QObject*>(entry->window.data()) == window) {
            return entry.get();
        }
    }
    return nullptr;
}

QQuickWindow* PluginWindowController::window(const std::string& plugin) const {
    const auto it = m_windows.find(plugin);
    return it == m_windows.end() ? nullptr : it->second->window.data();
}

std::unique_ptr<PluginWindowController::Entry> PluginWindowController::create(const std::string& plugin) {
    QQmlEngine* engine = m_owner.engine();
    if (!engine) {
        log::error(k_target, "cannot create a window for plugin {}: the main window is not open", plugin);
        return nullptr;
    }
    auto* globals = new SharedGlobals();
    QQmlComponent component(engine, QUrl(m_location + QStringLiteral("PluginWindow.qml")));
    QObject* made =
        component.isReady()
            ? component.createWithInitialProperties({{QStringLiteral("globals"), QVariant::fromValue(globals)}})
            : nullptr;
    auto* window = qobject_cast<QQuickWindow*>(made);
    if (!window) {
        delete made;
        delete globals;
        std::string error = component.errorString().trimmed().toStdString();
        log::error(k_target, "cannot create a window for plugin {}: {}", plugin,
                   error.empty() ? "the markup made no window" : error);
        return nullptr;
    }
    globals->setParent(window);
    static const QIcon icon(QPixmap::fromImage(application_icon_image()));
    window->setIcon(icon);
    auto entry = std::make_unique<Entry>();
    entry->plugin = plugin;
    entry->window = window;
    entry->globals = globals;
    entry->buttons = new PluginItemModel(window);
    entry->groups = new PluginRowModel(window);
    entry->rows = new PluginRowModel(window);
    entry->fields = new PluginFieldModel(window);
    window->setProperty("buttons", QVariant::fromValue(static_cast<QObject*>(entry->buttons)));
    window->setProperty("groups", QVariant::fromValue(static_cast<QObject*>(entry->groups)));
    window->setProperty("rows", QVariant::fromValue(static_cast<QObject*>(entry->rows)));
    window->setProperty("fields", QVariant::fromValue(static_cast<QObject*>(entry->fields)));
    // The window's own texts follow the language shown now; every one is looked up.
    m_owner.follow_language_and_theme(*globals);
    globals->translator()->bump_revision();
    globals->palette()->set_color_scheme(m_color_scheme);
    return entry;
}

void PluginWindowController::connect_window(Entry& entry) {
    QQuickWindow* w = entry.window;
    connect(w, SIGNAL(button_clicked(QString, QString)), this, SLOT(on_button_clicked(QString, QString)));
    connect(w, SIGNAL(row_clicked(QString)), this, SLOT(on_row_clicked(QString)));
    connect(w, SIGNAL(group_clicked(QString)), this, SLOT(on_group_clicked(QString)));
    // The picker runs after the press is delivered (one opened inside the
    // window's event delivery is never drawn under X11).
    connect(w, SIGNAL(browse_field(QString, QString)), this, SLOT(on_browse_field(QString, QString)),
            Qt::QueuedConnection);
    connect(w, SIGNAL(form_saved()), this, SLOT(on_form_saved()));
    connect(w, SIGNAL(form_cancelled()), this, SLOT(on_form_cancelled()));
    connect(w, SIGNAL(close_requested()), this, SLOT(on_close_requested()));
}

void PluginWindowController::forget_hidden() {
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        QQuickWindow* w = it->second->window;
        if (w && w->isVisible()) {
            ++it;
            continue;
        }
        if (w) {
            // Its successor opens where the user left this one.
            if (w->property("fw_placed").toBool()) {
                m_places.insert_or_assign(it->first, w->position());
            }
            w->deleteLater();
        }
        it = m_windows.erase(it);
    }
}

void PluginWindowController::open(const std::string& plugin) {
    // A plugin reloaded since the last refresh is seen as such before anything else.
    refresh_windows();
    const auto state = plugins::ui_state(plugin);
    if (!state || state->title.empty()) {
        log::debug(k_target, "plugin {} has no window to open", plugin);
        return;
    }
    // A window the user closed is made anew: a fresh form, and the plugin hears of it.
    forget_hidden();
    Entry* entry = find(plugin);
    const bool made = entry == nullptr;
    if (made) {
        auto fresh = create(plugin);
        if (!fresh) {
            return;
        }
        entry = fresh.get();
        connect_window(*entry);
        m_windows.insert_or_assign(plugin, std::move(fresh));
        place_new(*entry);
    }
    if (!show(*entry, *state)) {
        return;
    }
    if (made) {
        (void)plugins::ui_hook_event(false, plugins::UiEvent{ev::Opened{plugin}});
        Q_EMIT window_opened(text(plugin));
    }
    refresh();
}

bool PluginWindowController::show(Entry& entry, const plugins::PluginUiState& state) {
    QQuickWindow* w = entry.window;
    if (!w) {
        return false;
    }
    apply(entry, state);
    if (w->visibility() == QWindow::Minimized) {
        w->showNormal();
    } else {
        w->show();
    }
    w->raise();
    w->requestActivate();
    if (!w->isVisible()) {
        log::error(k_target, "cannot show the window for plugin {}: the window system did not show it", entry.plugin);
        return false;
    }
    QTimer::singleShot(0, w, [this, name = entry.plugin] {
        if (Entry* e = find(name)) {
            fit_to_screen(*e);
        }
    });
    return true;
}

void PluginWindowController::place_new(Entry& entry) {
    QQuickWindow* w = entry.window;
    QQuickWindow* main = m_owner.window();
    if (!w) {
        return;
    }
    // Before it is mapped its frame is unknown: a title bar's height is a fair guess.
    const auto frame_of = [](const QWindow* window) {
        const QMargins frame = window->frameMargins();
        return frame.isNull() ? QMargins(0, 30, 0, 0) : frame;
    };
    if (const auto it = m_places.find(entry.plugin); it != m_places.end()) {
        QScreen* screen = main ? main->screen() : w->screen();
        w->setPosition(inside_area(it->second, w->size(), frame_of(w), screen ? screen->availableGeometry() : QRect()));
        w->setProperty("fw_placed", true);
        return;
    }
    if (!main) {
        return;
    }
    // A window beside the main window, not a dialog of it: no transient
    // parent, only its first place taken from it.
    const auto centre = [w, main = QPointer<QQuickWindow>(main), frame_of] {
        if (!main) {
            return;
        }
        QScreen* screen = main->screen();
        w->setPosition(dialog_position(main->geometry(), w->size(), frame_of(main),
                                       screen ? screen->availableGeometry() : QRect()));
    };
    centre();
    w->setProperty("fw_placed", true);
    // Its height is settled by the first frame and by the screen fit: centred
    // again then, before anyone could have moved it.
    auto placed = std::make_shared<QMetaObject::Connection>();
    *placed = QObject::connect(w, &QQuickWindow::frameSwapped, w, [placed, centre] {
        QObject::disconnect(*placed);
        centre();
    });
    QTimer::singleShot(0, w, [this, centre, name = entry.plugin, w] {
        if (Entry* e = find(name); e && e->window == w) {
            fit_to_screen(*e);
            centre();
        }
    });
}

void PluginWindowController::fit_to_screen(Entry& entry) {
    QQuickWindow* w = entry.window;
    if (!w) {
        return;
    }
    if (const auto limit = qEnvironmentVariable("FERROWISP_SCREEN_LIMIT"); !limit.isEmpty()) {
        if (const auto value = screen_limit_from(limit.toStdString())) {
            entry.globals->screen_limit()->set_max_height(*value);
            return;
        }
    }
    if (QScreen* screen = w->screen()) {
        const double usable = screen->availableGeometry().height() - 56.0;
        if (usable > 200) {
            entry.globals->screen_limit()->set_max_height(usable);
        }
    }
}

void PluginWindowController::apply(Entry& entry, const plugins::PluginUiState& state) {
    QQuickWindow* w = entry.window;
    if (!w) {
        return;
    }
    const auto set = [w](const char* name, const std::string& value) {
        const QString shown = text(value);
        if (w->property(name).toString() != shown) {
            w->setProperty(name, shown);
        }
    };
    set("title", state.title);
    set("status", state.status);
    set("placeholder", state.placeholder);
    entry.buttons->update(state.buttons);
    entry.groups->update(state.groups);
    entry.rows->update(state.rows);
    // The same form (same id, same field ids in the same places) keeps what the
    // user typed; another one replaces the fields and their values.
    if (entry.form_id == state.form_id && entry.fields->same_ids(state.fields)) {
        return;
    }
    entry.form_id = state.form_id;
    entry.fields->replace(state.fields);
    w->setProperty("form_title", text(state.form_title));
    w->setProperty("form_id", text(state.form_id));
}

void PluginWindowController::refresh() {
    if (MainWindowController* main = m_owner.main_window()) {
        main->refresh_plugin_menus();
    }
    if (DetailsPanelController* details = m_owner.details()) {
        details->set_plugin_file_menu_items(plugin_file_menu_items());
    }
    refresh_windows();
    Q_EMIT refreshed();
}

void PluginWindowController::refresh_windows() {
    const std::uint64_t generation = plugins::ui_generation();
    const bool emptied = generation != m_generation;
    m_generation = generation;
    for (auto& [name, entry_ptr] : m_windows) {
        Entry& entry = *entry_ptr;
        if (!entry.window) {
            continue;
        }
        // Emptied since the last look: the plugin this window was opened for is
        // gone, whether a new one already describes itself or not.
        if (emptied && !entry.orphaned) {
            orphan(entry);
        }
        const auto state = plugins::ui_state(name);
        if (!entry.orphaned) {
            if (state) {
                apply(entry, *state);
            }
            continue;
        }
        if (!state || state->title.empty()) {
            continue;
        }
        // The plugin is back, a new instance: the window shows it with a new
        // form, takes input again, and the plugin hears that its window is open.
        entry.orphaned = false;
        if (entry.grace) {
            entry.grace->stop();
        }
        entry.window->setProperty("inert", false);
        entry.form_id = "\x01";
        apply(entry, *state);
        if (entry.window->isVisible()) {
            (void)plugins::ui_hook_event(false, plugins::UiEvent{ev::Opened{name}});
        }
        log::info(k_target, "the window of plugin {} shows the plugin again", name);
    }
}

void PluginWindowController::orphan(Entry& entry) {
    entry.orphaned = true;
    if (!entry.window || !entry.window->isVisible()) {
        return;
    }
    entry.window->setProperty("inert", true);
    if (!entry.grace) {
        entry.grace = new QTimer(entry.window);
        entry.grace->setInterval(250);
        connect(entry.grace, &QTimer::timeout, this, [this, name = entry.plugin] {
            Entry* e = find(name);
            if (!e || !e->orphaned) {
                return;
            }
            e->grace_left_ms -= 250;
            // A stopped host brings nobody back; a reload does within the grace.
            if (e->grace_left_ms <= 0 || !plugins::host_running()) {
                e->grace->stop();
                close_orphan(name);
            }
        });
    }
    entry.grace_left_ms = k_reload_grace_ms;
    entry.grace->start();
}

void PluginWindowController::close_orphan(const std::string& plugin) {
    Entry* entry = find(plugin);
    if (!entry || !entry->window) {
        return;
    }
    log::info(k_target, "the window of plugin {} closes: the plugin is switched off or gone", plugin);
    entry->window->hide();
}

void PluginWindowController::retranslate() {
    for (auto& [name, entry] : m_windows) {
        if (entry->window) {
            entry->globals->translator()->bump_revision();
        }
    }
}

void PluginWindowController::set_color_scheme(int scheme) {
    m_color_scheme = scheme;
    for (auto& [name, entry] : m_windows) {
        if (entry->window) {
            entry->globals->palette()->set_color_scheme(scheme);
        }
    }
}

void PluginWindowController::send(const Entry& entry, plugins::UiEvent event) {
    if (entry.orphaned) {
        log::debug(k_target, "the window of plugin {} waits for its plugin: the {} event is not sent", entry.plugin,
                   kind_of(event));
        return;
    }
    if (!plugin_offers(event)) {
        log::debug(k_target, "plugin {} no longer offers that {}: the event is not sent", entry.plugin, kind_of(event));
        return;
    }
    // Without a plugin host the event is dropped, silently.
    (void)plugins::ui_hook_event(false, std::move(event));
}

void PluginWindowController::on_button_clicked(const QString& id, const QString& input) {
    if (const Entry* entry = entry_of(sender())) {
        send(*entry, ev::Button{entry->plugin, id.toStdString(), input.toStdString()});
    }
}

void PluginWindowController::on_row_clicked(const QString& id) {
    if (const Entry* entry = entry_of(sender())) {
        send(*entry, ev::Row{entry->plugin, id.toStdString()});
    }
}

void PluginWindowController::on_group_clicked(const QString& id) {
    if (const Entry* entry = entry_of(sender())) {
        send(*entry, ev::Group{entry->plugin, id.toStdString()});
    }
}

void PluginWindowController::on_form_saved() {
    if (const Entry* entry = entry_of(sender())) {
        send(*entry, ev::Form{entry->plugin, entry->form_id, entry->fields->values()});
    }
}

void PluginWindowController::on_form_cancelled() {
    if (const Entry* entry = entry_of(sender())) {
        send(*entry, ev::FormCancelled{entry->plugin, entry->form_id});
    }
}

void PluginWindowController::on_close_requested() {
    if (const Entry* entry = entry_of(sender()); entry && entry->window) {
        entry->window->hide();
    }
}

void PluginWindowController::on_browse_field(const QString& id, const QString& label) {
    const Entry* entry = entry_of(sender());
    if (!entry || entry->orphaned || !m_owner.shell().pick_file) {
        return;
    }
    const std::string plugin = entry->plugin;
    // The picker runs its own event loop: the window may be gone when it returns.
    const auto picked = m_owner.shell().pick_file(label, {}, {});
    Entry* after = find(plugin);
    if (!picked || !after || !after->window) {
        return;
    }
    after->fields->set_first_value(id.toStdString(), *picked);
}

}  // namespace ui
