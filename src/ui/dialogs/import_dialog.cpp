// The import dialog's and the progress window's answers, and the import thread.
#include "ui/dialogs/import_dialog.hpp"

#include <QMetaObject>
#include <QString>

#include "bittorrent/session.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"

namespace ui {

namespace log = swarmkeep::log;
namespace bs = bittorrent::session;
namespace migrate = bittorrent::migrate;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string with_name(const i18n::Translations& tr, std::string_view key, migrate::MigrationSource source) {
    return i18n::translate_with(tr, key, {migrate::display_name(source)});
}

}  // namespace

ImportJob::ImportJob(QQuickWindow* window, DialogSlot& slot) : QObject(window), m_window(window), m_slot(slot) {}

void ImportJob::on_cancel_clicked() {
    // The flag first: the import stops whatever becomes of the window.
    m_cancel->store(true);
    if (m_window) {
        m_window->setProperty("cancelling", true);
    }
}

void ImportJob::on_close_clicked() {
    if (!m_window) {
        return;
    }
    if (m_slot.window() == m_window) {
        m_slot.close();
    } else {
        m_window->hide();
    }
}

ImportDialogController::ImportDialogController(UiController& owner)
    : m_owner(owner), m_dialog(owner, "MigrationDialog"), m_progress(owner, "MigrateProgressWindow") {}

ImportDialogController::~ImportDialogController() {
    // The threads post to this object: they end before it goes.
    for (const auto& flag : m_cancel_flags) {
        flag->store(true);
    }
    for (auto& thread : m_threads) {
        thread.join();
    }
}

void ImportDialogController::open(int index) {
    if (index < 0 || index > 4) {
        return;
    }
    const auto source = static_cast<migrate::MigrationSource>(index);
    const i18n::Translations& tr = m_owner.translations();
    auto location = migrate::default_source(source);
    if (!location) {
        const auto picked = m_owner.shell().pick_folder(q(with_name(tr, "migrate_pick_folder", source)), {});
        if (!picked) {
            return;
        }
        location = migrate::resolve_source(source, *picked);
        if (!location) {
            m_owner.show_status_message(q(with_name(tr, "migrate_not_found", source)), true);
            return;
        }
    }
    auto made = m_dialog.make();
    if (!made) {
        log::error(k_target, "cannot create the migration dialog: {}", made.error());
        return;
    }
    QQuickWindow* dialog = *made;
    m_source = source;
    m_location = *location;
    dialog->setTitle(q(with_name(tr, "import_from_app", source)));
    dialog->setProperty("question", q(with_name(tr, "wren_import_ask", source)));
    dialog->setProperty("settings_label", q(with_name(tr, "wren_import_settings", source)));
    dialog->setProperty("offer_settings", source == migrate::MigrationSource::Wrenfield);
    dialog->setProperty("purge_warning", q(i18n::translate(tr, "migrate_purge_warning")));
    connect(dialog, SIGNAL(confirmed(bool, bool)), this, SLOT(on_confirmed(bool, bool)));
    connect(dialog, SIGNAL(cancelled()), this, SLOT(on_cancelled()));
    m_dialog.show(dialog);
}

void ImportDialogController::on_confirmed(bool purge, bool copy_settings) {
    if (sender() != m_dialog.window()) {
        return;
    }
    m_dialog.close();
    if (m_owner.window()) {
        start(purge, copy_settings && m_source == migrate::MigrationSource::Wrenfield);
    }
}

void ImportDialogController::on_cancelled() {
    if (sender() == m_dialog.window()) {
        m_dialog.close();
    }
}

void ImportDialogController::start(bool purge, bool copy_settings) {
    auto made = m_progress.make();
    if (!made) {
        log::error(k_target, "cannot create the progress window: {}", made.error());
        return;
    }
    QQuickWindow* window = *made;
    const migrate::MigrationSource source = m_source;
    const i18n::Translations& tr = m_owner.translations();
    auto* job = new ImportJob(window, m_progress);
    window->setProperty("heading", q(with_name(tr, "migrate_heading", source)));
    window->setProperty("busy", true);
    window->setProperty("status_text", q(with_name(tr, "migrate_scanning", source)));
    connect(window, SIGNAL(cancel_clicked()), job, SLOT(on_cancel_clicked()));
    connect(window, SIGNAL(close_clicked()), job, SLOT(on_close_clicked()));
    m_progress.show(window);

    m_owner.begin_import();
    m_cancel_flags.push_back(job->cancel_flag());
    m_threads.emplace_back([this, session = m_owner.start().session, source, location = m_location, purge,
                            copy_settings, cancel = job->cancel_flag(), tr = m_owner.translations(),
                            shown = QPointer<QQuickWindow>(window), done = m_owner.import_finished_flag()] {
        // Every step reaches the window on the UI thread, and only while it is there.
        const auto post = [this](auto step) { QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection); };
        const bs::ImportProgressSink sink = [&](const bs::ImportProgress& progress) {
            const auto texts = bs::import_progress_text(progress, source, tr);
            const double fraction = progress.total == 0 ? 0.0 : double(progress.done) / double(progress.total);
            const bool busy = progress.stage == bs::ImportProgress::Stage::Scanning;
            post([shown, texts, fraction, busy] {
                if (shown) {
                    shown->setProperty("status_text", q(texts.text));
                    shown->setProperty("detail_text", q(texts.detail));
                    shown->setProperty("progress", fraction);
                    shown->setProperty("busy", busy);
                }
            });
        };
        const bs::ImportOutcome outcome =
            session->import_from_client(source, location, purge, copy_settings, cancel, sink);
        const std::string report = bs::import_outcome_text(outcome, tr);
        if (outcome.status == bs::ImportOutcome::Status::Failed) {
            log::warn(k_target, "the import from {} failed: {}", migrate::display_name(source), outcome.error);
        }
        done->store(true);
        post([this, shown, report] {
            if (shown) {
                shown->setProperty("finished", true);
                shown->setProperty("result_text", q(report));
            }
            m_owner.show_status_message(q(report), false);
        });
    });
}

}  // namespace ui
