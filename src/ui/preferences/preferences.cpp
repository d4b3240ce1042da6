// The Preferences dialog's unit: making, showing and hiding the dialog, OK
// with the restart of the web interface and the engine, Cancel, and the
// pickers of its browse buttons.
#include "ui/preferences/preferences.hpp"

#include <filesystem>

#include <QEvent>
#include <QJSValue>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>

#include "bittorrent/session.hpp"
#include "core/profile.hpp"
#include "core/settings.hpp"
#include "plugins/ui_registry.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/service_worker.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/dialogs/dialog_slot.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/main/main_window.hpp"
#include "ui/preferences/preferences_values.hpp"
#include "ui/runtime/shared_globals.hpp"
#include "webui/server/start.hpp"

namespace ui {

namespace log = swarmkeep::log;
namespace settings = core::settings;

namespace {

// The target every log line of this unit is written under.
constexpr std::string_view k_target = "ferrowisp_gui::ui";

}  // namespace

PreferencesController::PreferencesController(UiController& owner) : m_owner(owner) {}

// The event filter goes first, so that no event the dialog receives while it is destroyed comes
// back into eventFilter() and emits closed(). The shared globals are the dialog's child and go
// with it; the watch timer is this object's child.
PreferencesController::~PreferencesController() {
    if (m_dialog) {
        m_dialog->removeEventFilter(this);
    }
    delete m_dialog.data();
}

// Does nothing without a dialog, so callers need no check of their own. An equal value is not
// written again, which is why show_position() has to pass through a different one.
void PreferencesController::set(const char* name, const QVariant& value) {
    if (m_dialog && m_dialog->property(name) != value) {
        m_dialog->setProperty(name, value);
    }
}

// Position 3 is written as -1, then 3; position -1 is written as 0, then -1. The first write
// always differs from the second, so set() never skips the second as unchanged.
void PreferencesController::show_position(const char* name, int position) {
    set(name, position == -1 ? 0 : -1);
    set(name, position);
}

// Without a dialog the result is an invalid variant, which text(), flag() and number() turn into
// an empty string, false and 0.
QVariant PreferencesController::get(const char* name) const {
    if (!m_dialog) {
        return {};
    }
    QVariant value = m_dialog->property(name);
    // A list the markup holds comes back as a script value.
    if (value.metaType() == QMetaType::fromType<QJSValue>()) {
        // Unwrapped here so that callers can use the plain conversions, as on_set_schedule_day()
        // does with toList().
        value = value.value<QJSValue>().toVariant();
    }
    return value;
}

QString PreferencesController::text_of_key(std::string_view key) const { return ui_text(m_owner.translations(), key); }

// Drops the refusal mark along with the old message: a message set through here, such as a failed
// save's, is not cleared by on_value_changed() when the user edits a value.
void PreferencesController::report(const QString& message) {
    m_refusal_shown = false;
    set("save_error", message);
}

void PreferencesController::report_refusal(const QString& message) {
    report(message);
    // Set after report(), which clears it. From here on each edit runs the checks again until none
    // refuses.
    m_refusal_shown = true;
}

// Driven by the timer connect_dialog() starts. A tick while the dialog is hidden returns before it
// asks the registry anything.
void PreferencesController::on_plugin_watch() {
    if (!visible()) {
        return;
    }
    // Only a change of the plugins' windows redraws the rows: the plugins' own
    // updates (statuses, rows) leave the list, its focus and its scroll alone.
    auto windows = plugins::ui_windows();
    if (windows == m_plugin_windows) {
        return;
    }
    // Remembered before the rows are made, so the next tick compares with what they were made
    // from. The true keeps switches the user flipped but has not confirmed.
    m_plugin_windows = std::move(windows);
    fill_plugins(true);
}

// Runs on every change of a watched property, so it leaves early unless a refusal is in the
// footer. If the mended value leaves another one refused, the footer moves on to that one's
// message; it empties only when nothing is refused.
void PreferencesController::on_value_changed() {
    if (!m_refusal_shown || !m_dialog) {
        return;
    }
    if (const auto refused = refusal()) {
        report_refusal(refused->text);
    } else {
        report({});
    }
}

// The members are set only once a window exists, so after a failure m_dialog stays null and the
// next open() tries again.
bool PreferencesController::create(std::string& error) {
    QQmlEngine* engine = m_owner.engine();
    if (!engine) {
        error = "the main window is not open";
        return false;
    }
    // Has no parent until the window is made, so the failure path below must delete it by hand. It
    // is passed as an initial property so that the markup's bindings find it from their first
    // evaluation.
    auto* globals = new SharedGlobals();
    QQmlComponent component(engine, QUrl(m_location + QStringLiteral("PreferencesDialog.qml")));
    // Qt 6.4 crashes when a component that did not load is asked to create.
    QObject* made =
        component.status() == QQmlComponent::Ready
            ? component.createWithInitialProperties({{QStringLiteral("globals"), QVariant::fromValue(globals)}})
            : nullptr;
    // Null both when nothing was made and when the markup's root is some other object; in the
    // second case `made` still has to be deleted.
    auto* dialog = qobject_cast<QQuickWindow*>(made);
    if (!dialog) {
        delete made;
        delete globals;
        // Empty when the markup loaded well but its root is not a window, hence the fallback text.
        error = component.errorString().trimmed().toStdString();
        if (error.empty()) {
            error = "the markup made no window";
        }
        return false;
    }
    // From here the dialog owns the globals; m_globals is only a plain pointer to them and is
    // valid as long as the dialog is.
    globals->setParent(dialog);
    m_owner.follow_language_and_theme(*globals);
    m_globals = globals;
    m_dialog = dialog;
    m_dialog->installEventFilter(this);
    connect_dialog();
    return true;
}

// The signals are declared in the markup, so they are connected by name: a misspelt signal or slot
// compiles and only fails, with a warning, at run time.
void PreferencesController::connect_dialog() {
    QQuickWindow* d = m_dialog;
    connect(d, SIGNAL(accept()), this, SLOT(on_accept()));
    // Made once and kept, even if the dialog is made again, so the timeout is never connected
    // twice.
    if (!m_plugin_watch) {
        m_plugin_watch = new QTimer(this);
        m_plugin_watch->setInterval(250);
        connect(m_plugin_watch, &QTimer::timeout, this, &PreferencesController::on_plugin_watch);
    }
    m_plugin_watch->start();
    // Every value the rows write back is a property of the root: a change of any
    // of them checks a refusal in the footer again.
    const QMetaObject* shape = d->metaObject();
    // The index form of connect below takes a method index instead of a name, so one slot can
    // serve properties that are only known at run time.
    const int changed = metaObject()->indexOfSlot("on_value_changed()");
    // Starting past QQuickWindow's own properties leaves out changes such as moving or resizing
    // the window.
    for (int i = QQuickWindow::staticMetaObject.propertyCount(); i < shape->propertyCount(); ++i) {
        const QMetaProperty property = shape->property(i);
        // The footer's message is the result of the check, not one of the values checked, so its
        // changes do not start another.
        if (property.hasNotifySignal() && std::string_view(property.name()) != "save_error") {
            QMetaObject::connect(d, property.notifySignalIndex(), this, changed);
        }
    }
    connect(d, SIGNAL(cancel()), this, SLOT(on_cancel()));
    // The pickers run after the press that asked for them is delivered: one
    // opened inside the window's event delivery is never drawn under X11.
    connect(d, SIGNAL(browse_save_path()), this, SLOT(on_browse_save_path()), Qt::QueuedConnection);
    connect(d, SIGNAL(browse_incomplete_path()), this, SLOT(on_browse_incomplete_path()), Qt::QueuedConnection);
    connect(d, SIGNAL(browse_move_completed_path()), this, SLOT(on_browse_move_completed_path()), Qt::QueuedConnection);
    connect(d, SIGNAL(browse_watch_path()), this, SLOT(on_browse_watch_path()), Qt::QueuedConnection);
    connect(d, SIGNAL(browse_label_save_path()), this, SLOT(on_browse_label_save_path()), Qt::QueuedConnection);
    connect(d, SIGNAL(browse_ip_filter()), this, SLOT(on_browse_ip_filter()), Qt::QueuedConnection);
    connect(d, SIGNAL(browse_certificate()), this, SLOT(on_browse_certificate()), Qt::QueuedConnection);
    connect(d, SIGNAL(browse_private_key()), this, SLOT(on_browse_private_key()), Qt::QueuedConnection);
    connect(d, SIGNAL(check_web_settings()), this, SLOT(on_check_web_settings()));
    connect(d, SIGNAL(reset_web_login_limits()), this, SLOT(on_reset_web_login_limits()));
    connect(d, SIGNAL(export_settings()), this, SLOT(on_export_settings()), Qt::QueuedConnection);
    connect(d, SIGNAL(import_settings()), this, SLOT(on_import_settings()), Qt::QueuedConnection);
    connect(d, SIGNAL(set_default_associations()), this, SLOT(on_set_default_associations()));
    connect(d, SIGNAL(set_database_encryption(bool)), this, SLOT(on_set_database_encryption(bool)));
    connect(d, SIGNAL(add_tag()), this, SLOT(on_add_tag()));
    connect(d, SIGNAL(delete_tag()), this, SLOT(on_delete_tag()));
    connect(d, SIGNAL(select_label(int)), this, SLOT(on_select_label(int)));
    connect(d, SIGNAL(save_label()), this, SLOT(on_save_label()));
    connect(d, SIGNAL(delete_label()), this, SLOT(on_delete_label()));
    connect(d, SIGNAL(select_filter(int)), this, SLOT(on_select_filter(int)));
    connect(d, SIGNAL(save_filter()), this, SLOT(on_save_filter()));
    connect(d, SIGNAL(delete_filter()), this, SLOT(on_delete_filter()));
    connect(d, SIGNAL(check_filter_expression(QString)), this, SLOT(on_check_filter_expression(QString)));
    connect(d, SIGNAL(open_plugin(int)), this, SLOT(on_open_plugin(int)));
    connect(d, SIGNAL(configure_plugin(int)), this, SLOT(on_configure_plugin(int)));
    connect(d, SIGNAL(set_plugin_enabled(int, bool)), this, SLOT(on_set_plugin_enabled(int, bool)));
    connect(d, SIGNAL(approve_plugin(int)), this, SLOT(on_approve_plugin(int)));
    connect(d, SIGNAL(open_plugins_folder()), this, SLOT(on_open_plugins_folder()));
    connect(d, SIGNAL(set_schedule_day(int, bool)), this, SLOT(on_set_schedule_day(int, bool)));
}

// Only a hidden or new dialog is populated; a visible one returns early because filling it would
// overwrite what the user typed.
std::expected<void, std::string> PreferencesController::open() {
    if (m_dialog && m_dialog->isVisible()) {
        m_dialog->raise();
        m_dialog->requestActivate();
        return {};
    }
    if (!m_dialog) {
        std::string error;
        if (!create(error)) {
            return std::unexpected(std::move(error));
        }
    }
    // Filled before it is shown, so values left from an earlier, cancelled visit do not appear.
    populate();
    show();
    return {};
}

void PreferencesController::show() { show_dialog_window(m_owner, m_dialog.data(), m_globals); }

// The one way the dialog is hidden here, shared by OK, Cancel and the frame's close button, so
// each of them emits closed().
void PreferencesController::close() {
    if (m_dialog) {
        m_dialog->hide();
    }
    Q_EMIT closed();
}

bool PreferencesController::eventFilter(QObject* watched, QEvent* event) {
    // ignore() refuses the close and returning true keeps the event from the window itself, so the
    // dialog survives to be opened again. Other events pass through untouched.
    if (event->type() == QEvent::Close && watched == static_cast<QObject*>(m_dialog.data())) {
        // Closed from its frame: nothing is saved, the dialog only hides.
        event->ignore();
        close();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// Nothing has to be undone: the typed values live only in the dialog, and the next open() fills it
// from the settings again.
void PreferencesController::on_cancel() { close(); }

// Clears the old message first, then checks, then writes. A refusal writes nothing, whereas a
// failed write does not undo the values that were stored.
bool PreferencesController::apply() {
    if (!m_dialog) {
        return false;
    }
    report({});
    if (const auto refused = refusal()) {
        report_refusal(refused->text);
        return false;
    }
    std::vector<std::string> failed;
    write_values(failed);
    if (failed.empty()) {
        return true;
    }
    // Joins the failed keys for the message: "theme_id" and "locale_name" become "theme_id,
    // locale_name".
    std::string what;
    for (const auto& item : failed) {
        what += what.empty() ? item : ", " + item;
    }
    report_failed_save(what);
    return false;
}

// Uses report(), not report_refusal(): editing a value does not make a failed save good, so the
// message stays.
void PreferencesController::report_failed_save(const std::string& what) {
    report(QString::fromStdString(i18n::translate_with(m_owner.translations(), "error_apply_settings_failed", {what})));
}

// Checks, writes, restarts the web interface, updates language and theme, then hands the engine
// its settings. The later steps read the stored configuration, so they must follow apply().
// Exactly one confirmed() is emitted on each path that has a dialog.
void PreferencesController::on_accept() {
    if (!m_dialog) {
        return;
    }
    // A refused value stops OK before anything is written: the dialog shows it.
    if (const auto refused = refusal()) {
        // apply() would refuse the value too, but only this check also turns to the page that
        // holds it.
        report_refusal(refused->text);
        if (refused->page == 4) {
            set("web_advanced_open", true);
        }
        set("current_page", refused->page);
        Q_EMIT confirmed(false);
        return;
    }
    // A failed write keeps the dialog open with what was typed; what was
    // written still takes effect.
    const bool saved = apply();
    // Called whether or not everything was saved, and kept in its own variable so that a failed
    // save does not skip it.
    const bool web_running = restart_web_interface();
    // The theme comes from the stored configuration, not from the dialog, so a choice that could
    // not be written is not shown as if it were in force.
    if (MainWindowController* main = m_owner.main_window(); main && main->window()) {
        m_owner.apply_language();
        main->show_theme(QString::fromStdString(settings::theme_id.get(*m_owner.start().config)));
    }
    const UiStartContext& start = m_owner.start();
    if (start.profile) {
        // The job captures the session, the configuration and the folder, not this object, so it
        // does not depend on the dialog. Its outcome is not part of `done`.
        m_owner.worker().post([session = start.session, config = start.config, folder = start.profile->folder()] {
            session->apply_settings(folder, *config);
        });
    }
    // If all was saved but the web interface failed to start, the dialog stays open on the web
    // page with the error. On success closed() comes before confirmed(true).
    const bool done = saved && web_running;
    if (done) {
        close();
    }
    Q_EMIT confirmed(done);
}

// False only when a restart was tried and failed. A run without a profile counts as success, so
// that OK can still close the dialog.
bool PreferencesController::restart_web_interface() {
    const UiStartContext& start = m_owner.start();
    if (!start.profile) {
        log::warn(k_target, "the web interface is not restarted: the run has no profile");
        return true;
    }
    // A reference, so that the new server, or none, lands in the slot the rest of the program
    // holds through the start context.
    WebServerSlot& slot = *start.web;
    auto restarted = webui::restart(slot.server, start.session, start.config, start.profile);
    if (!restarted) {
        // The previous server is stopped either way.
        slot.server.reset();
        const std::string error = restarted.error().chain();
        log::error(k_target, "web interface did not restart: {}", error);
        set("webui_status", QString::fromStdString(error));
        set("webui_running", false);
        set("current_page", 4);
        return false;
    }
    slot.server = std::move(*restarted);
    show_web_status();
    return true;
}

// Without a picker hook the button does nothing. A cancelled pick leaves the property as it was.
void PreferencesController::pick_folder_into(std::string_view title_key, const char* property) {
    const ShellHooks& shell = m_owner.shell();
    if (!shell.pick_folder) {
        return;
    }
    std::string start = text(property).toStdString();
    std::error_code error;
    // The error_code form does not throw: an empty, missing or unreadable path just gives false,
    // and the picker then gets no starting folder.
    if (!std::filesystem::is_directory(start, error)) {
        start.clear();
    }
    const auto folder = shell.pick_folder(text_of_key(title_key), start);
    // The dialog may be gone by the time the picker returns.
    if (folder && m_dialog) {
        set(property, QString::fromStdString(*folder));
    }
}

// For example, "ip_filter" comes without extensions and becomes the picker's title, while
// "pem_certificate" comes with pem, crt and cer and names that filter, leaving the title empty.
void PreferencesController::pick_file_into(std::string_view key, const std::vector<std::string>& extensions,
                                           const char* property) {
    const ShellHooks& shell = m_owner.shell();
    if (!shell.pick_file) {
        return;
    }
    // With extensions the key names the filter; without, it titles the picker.
    const auto file = extensions.empty() ? shell.pick_file(text_of_key(key), {}, extensions)
                                         : shell.pick_file({}, text_of_key(key), extensions);
    if (file && m_dialog) {
        set(property, QString::fromStdString(*file));
    }
}

void PreferencesController::on_browse_save_path() { pick_folder_into("save_path", "default_save_path"); }
void PreferencesController::on_browse_incomplete_path() {
    pick_folder_into("incomplete_path", "downloads_incomplete_path");
}
void PreferencesController::on_browse_move_completed_path() {
    pick_folder_into("move_completed_path", "move_completed_downloads_path");
}
void PreferencesController::on_browse_watch_path() { pick_folder_into("watch_path", "watch_path"); }
// Shares its title with the default save path's picker, but the choice goes into the label
// editor's own property.
void PreferencesController::on_browse_label_save_path() { pick_folder_into("save_path", "label_save_path"); }
void PreferencesController::on_browse_ip_filter() { pick_file_into("ip_filter", {}, "ipfilter_file_path"); }

void PreferencesController::on_browse_certificate() {
    pick_file_into("pem_certificate", {"pem", "crt", "cer"}, "webui_tls_cert_path");
    // The warning depends on the dialog's current values, so it is worked out after the pick; a
    // cancelled pick runs it too.
    show_web_problem();
}

void PreferencesController::on_browse_private_key() {
    pick_file_into("pem_private_key", {"pem", "key"}, "webui_tls_key_path");
    show_web_problem();
}

void PreferencesController::on_set_schedule_day(int day, bool checked) {
    QVariantList days = get("speed_schedule_days").toList();
    // With a list of seven entries, days 0 to 6 are accepted. An empty list, as when there is no
    // dialog, refuses every day.
    if (day < 0 || day >= days.size()) {
        return;
    }
    // Changes a copy only; the whole list has to be written back for the dialog to see it.
    days[day] = checked;
    set("speed_schedule_days", days);
}

// The lists must be made anew before the positions are handed back, since a new list makes its
// drop-down show the first entry.
void PreferencesController::retranslate() {
    if (!m_dialog) {
        return;
    }
    // Its revision has been raised with every window's; the lists the
    // controller translated are made again, and the language shown is the new
    // one. What the user typed stays.
    fill_choice_lists();
    // The positions the dialog holds stay as they were.
    for (const char* name :
         {"theme_id", "close_action", "proxy_type", "queue_share_limit_action", "webui_tls_mode", "watch_label_id"}) {
        show_position(name, number(name));
    }
    // Unlike the positions above, this one comes from the stored setting, so a language picked but
    // not yet confirmed gives way to the one in force.
    show_position("locale_name", prefs::language_index(m_owner.translations().languages,
                                                       settings::locale_name.get(*m_owner.start().config)));
    show_web_problem();
    show_web_status();
    // The rows are made again in the new language, while switches not yet confirmed stay as the
    // user set them.
    fill_plugins(true);
}

}  // namespace ui
