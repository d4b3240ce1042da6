// The Create torrent dialog's unit: the form's values become one creation on
// the torrent service's blocking pool; its progress and its outcome come back
// through a mailbox that this unit looks into while a creation runs.
#include "ui/dialogs/create_torrent.hpp"

#include <array>

#include <QEvent>

#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "core/version.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/service_worker.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/dialogs/dialog_slot.hpp"
#include "ui/dialogs/dialogs.hpp"

namespace ui {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
namespace log = swarmkeep::log;
namespace tc = bittorrent::torrent_create;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";

struct PieceSize {
    const char* label;
    std::uint32_t bytes;
};
constexpr std::array<PieceSize, 6> k_piece_sizes{{{"64 KB", 65536},
                                                  {"128 KB", 131072},
                                                  {"256 KB", 262144},
                                                  {"512 KB", 524288},
                                                  {"1 MB", 1048576},
                                                  {"2 MB", 2097152}}};

// How often the progress and the outcomes are looked at while a creation runs.
constexpr int k_poll_ms = 200;

}  // namespace

QStringList piece_size_labels() {
    QStringList labels;
    for (const auto& size : k_piece_sizes) {
        labels.push_back(QString::fromLatin1(size.label));
    }
    return labels;
}

std::optional<std::uint32_t> piece_size_of_choice(int index) {
    if (index < 1 || index > int(k_piece_sizes.size())) {
        return std::nullopt;
    }
    return k_piece_sizes[std::size_t(index - 1)].bytes;
}

tc::TorrentVersion version_of_choice(int index) {
    switch (index) {
    case 1:
        return tc::TorrentVersion::V2;
    case 2:
        return tc::TorrentVersion::Hybrid;
    default:
        return tc::TorrentVersion::V1;
    }
}

std::vector<std::string> address_lines(const QString& text) {
    std::vector<std::string> lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) {
            lines.push_back(trimmed.toStdString());
        }
    }
    return lines;
}

fs::path named_source(const fs::path& source) {
    fs::path named = source.lexically_normal();
    while (!named.empty() && named.has_relative_path() && named.filename().empty()) {
        named = named.parent_path();
    }
    return named;
}

fs::path proposed_torrent_file(const fs::path& source) {
    const fs::path named = named_source(source);
    const fs::path name = named.filename();
    if (name.empty() || name == "..") {
        return named / "torrent.torrent";
    }
    fs::path file = named.parent_path() / name;
    file += ".torrent";
    return file;
}

CreateTorrentController::CreateTorrentController(UiController& owner) : m_owner(owner) {
    m_poll.setInterval(k_poll_ms);
    connect(&m_poll, &QTimer::timeout, this, &CreateTorrentController::poll);
}

CreateTorrentController::~CreateTorrentController() {
    // Nobody would take these outcomes any more: the creations stop, writing nothing.
    for (auto& [id, job] : m_jobs) {
        job.progress->stop = true;
    }
    delete m_dialog.data();
}

std::expected<void, std::string> CreateTorrentController::open() {
    if (m_dialog) {
        show_over(m_dialog, m_owner.window());
        return {};
    }
    std::string error;
    QQuickWindow* dialog = m_owner.dialogs()->create("CreateTorrentDialog", error);
    if (!dialog) {
        return std::unexpected(std::move(error));
    }
    const i18n::Translations& tr = m_owner.translations();
    QStringList pieces{ui_text(tr, "piece_size_auto")};
    pieces += piece_size_labels();
    dialog->setProperty("piece_size_choices", pieces);
    dialog->setProperty("torrent_version_choices",
                        QStringList{QStringLiteral("v1"), QStringLiteral("v2"), ui_text(tr, "torrent_version_hybrid")});
    // A drop-down given its list later would fall back to the first row.
    dialog->setProperty("piece_size_index", 0);
    dialog->setProperty("torrent_version_index", 2);
    // Each opens a picker: it runs after the press is delivered (one opened
    // inside the window's event delivery is never drawn under X11).
    connect(dialog, SIGNAL(choose_file_clicked()), this, SLOT(on_choose_file_clicked()), Qt::QueuedConnection);
    connect(dialog, SIGNAL(choose_folder_clicked()), this, SLOT(on_choose_folder_clicked()), Qt::QueuedConnection);
    connect(dialog, SIGNAL(create_clicked()), this, SLOT(on_create_clicked()), Qt::QueuedConnection);
    connect(dialog, SIGNAL(cancel_clicked()), this, SLOT(on_cancel_clicked()));
    dialog->installEventFilter(this);
    m_owner.dialogs()->present(dialog);
    m_dialog = dialog;
    return {};
}

bool CreateTorrentController::any_open() {
    if (!m_dialog) {
        return false;
    }
    if (m_dialog->isVisible()) {
        return true;
    }
    m_dialog->removeEventFilter(this);
    m_dialog->deleteLater();
    m_dialog = nullptr;
    return false;
}

bool CreateTorrentController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && m_dialog && watched == static_cast<QObject*>(m_dialog.get())) {
        // The window's close button is Cancel; the dialog only hides.
        event->ignore();
        cancel(m_dialog);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QQuickWindow* CreateTorrentController::sending_dialog() const {
    auto* dialog = qobject_cast<QQuickWindow*>(sender());
    return dialog && dialog == m_dialog.get() ? dialog : nullptr;
}

void CreateTorrentController::set_dialog(const char* name, const QVariant& value) {
    if (m_dialog && m_dialog->property(name) != value) {
        m_dialog->setProperty(name, value);
    }
}

CreateTorrentController::Job* CreateTorrentController::job_of(const QQuickWindow* dialog) {
    for (auto& [id, job] : m_jobs) {
        if (!job.cancelled && job.dialog && job.dialog.get() == dialog) {
            return &job;
        }
    }
    return nullptr;
}

void CreateTorrentController::on_choose_file_clicked() {
    if (!sending_dialog() || !m_owner.shell().pick_file) {
        return;
    }
    const auto picked = m_owner.shell().pick_file(ui_text(m_owner.translations(), "source_file"), QString(), {});
    if (picked && m_dialog) {
        m_dialog->setProperty("source_path", QString::fromStdString(*picked));
    }
}

void CreateTorrentController::on_choose_folder_clicked() {
    if (!sending_dialog() || !m_owner.shell().pick_folder) {
        return;
    }
    const auto picked = m_owner.shell().pick_folder(ui_text(m_owner.translations(), "source_folder"), std::string());
    if (picked && m_dialog) {
        m_dialog->setProperty("source_path", QString::fromStdString(*picked));
    }
}

void CreateTorrentController::on_create_clicked() {
    QQuickWindow* dialog = sending_dialog();
    if (!dialog || job_of(dialog)) {
        return;
    }
    const i18n::Translations& tr = m_owner.translations();
    // The source exactly as typed: blanks are part of a name.
    const std::string typed = dialog->property("source_path").toString().toStdString();
    std::error_code ec;
    const auto kind = fs::status(fs::path(typed), ec);
    if (typed.empty() || ec || !fs::exists(kind)) {
        set_dialog("status_text", QString::fromStdString(
                                      window_form(i18n::translate_with(tr, "status_source_does_not_exist", {typed}))));
        return;
    }
    const fs::path source = named_source(fs::absolute(fs::path(typed), ec));
    const auto& shell = m_owner.shell();
    const auto output = shell.pick_save_file
                            ? shell.pick_save_file(ui_text(tr, "save_torrent_as"),
                                                   QString::fromStdString(proposed_torrent_file(source).string()),
                                                   ui_text(tr, "torrent_file_s"), {"torrent"})
                            : std::nullopt;
    if (!output || !m_dialog) {
        return;
    }

    tc::TorrentCreateOptions request;
    request.source = source;
    request.trackers = address_lines(dialog->property("trackers_text").toString());
    request.web_seeds = address_lines(dialog->property("web_seeds_text").toString());
    request.comment = dialog->property("comment_text").toString().toStdString();
    request.created_by = "Ferrowisp/" + std::string(core::version);
    request.piece_size = piece_size_of_choice(dialog->property("piece_size_index").toInt());
    request.version = version_of_choice(dialog->property("torrent_version_index").toInt());
    request.is_private = dialog->property("private_torrent").toBool();
    request.progress = std::make_shared<tc::CreateProgress>();

    const std::uint64_t id = m_next_job++;
    Job& job = m_jobs[id];
    job.progress = request.progress;
    job.source = source;
    job.output = fs::path(*output);
    job.add_to_session = dialog->property("add_to_session").toBool();
    job.dialog = dialog;

    set_dialog("busy", true);
    set_dialog("progress", 0.0);
    set_dialog("status_text", ui_text(tr, "status_hashing"));
    log::info(k_target, "creating a torrent of {} into {}", source.string(), job.output.string());
    m_owner.start().session->create_torrent_file(request, job.output,
                                                 [mailbox = m_mailbox, id](bs::CreateTorrentOutcome outcome) {
                                                     const std::lock_guard held(mailbox->lock);
                                                     mailbox->outcomes.emplace_back(id, std::move(outcome));
                                                 });
    if (!m_poll.isActive()) {
        m_poll.start();
    }
}

void CreateTorrentController::on_cancel_clicked() {
    if (QQuickWindow* dialog = sending_dialog()) {
        cancel(dialog);
    }
}

void CreateTorrentController::cancel(QQuickWindow* dialog) {
    if (Job* job = job_of(dialog)) {
        job->cancelled = true;
        job->progress->stop = true;
        log::info(k_target, "stopping the creation of a torrent of {}", job->source.string());
    }
    dialog->hide();
    Q_EMIT closed();
}

void CreateTorrentController::poll() {
    if (Job* job = m_dialog ? job_of(m_dialog) : nullptr) {
        const std::uint64_t total = job->progress->total.load();
        const std::uint64_t hashed = job->progress->hashed.load();
        set_dialog("progress", total == 0 ? 0.0 : double(hashed) / double(total));
    }
    std::deque<std::pair<std::uint64_t, bs::CreateTorrentOutcome>> ended;
    {
        const std::lock_guard held(m_mailbox->lock);
        ended.swap(m_mailbox->outcomes);
    }
    for (auto& [id, outcome] : ended) {
        const auto it = m_jobs.find(id);
        if (it == m_jobs.end()) {
            continue;
        }
        Job job = std::move(it->second);
        m_jobs.erase(it);
        apply(std::move(job), std::move(outcome));
    }
    if (m_jobs.empty()) {
        m_poll.stop();
    }
}

void CreateTorrentController::apply(Job job, bs::CreateTorrentOutcome outcome) {
    if (job.cancelled) {
        // Written before the stop reached it: cancel leaves no file behind.
        if (outcome) {
            std::error_code ignored;
            fs::remove(job.output, ignored);
        }
        log::info(k_target, "creating a torrent of {} was cancelled", job.source.string());
        Q_EMIT creation_ended();
        return;
    }
    // Only the dialog it was started from shows what became of it.
    const bool shown = job.dialog && job.dialog == m_dialog;
    if (!outcome) {
        log::error(k_target, "create torrent failed: {}", outcome.error());
        if (shown) {
            set_dialog("busy", false);
            set_dialog("progress", 0.0);
            set_dialog("status_text", QString::fromStdString(outcome.error()));
        }
        Q_EMIT creation_ended();
        return;
    }
    if (job.add_to_session) {
        // Saved where the source lies, so that the check finds the data and it seeds.
        bs::AddTorrentOptions options;
        if (const fs::path folder = job.source.parent_path(); !folder.empty()) {
            options.save_path = folder.string();
        }
        m_owner.worker().post(
            [session = m_owner.start().session, bytes = std::move(*outcome), options = std::move(options)]() mutable {
                session->add_torrent(bs::TorrentFile{std::move(bytes)}, std::move(options));
            });
    }
    log::info(k_target, "created torrent: {}", job.output.string());
    if (shown) {
        set_dialog("busy", false);
        set_dialog("progress", 0.0);
        set_dialog("status_text", QString());
        m_dialog->hide();
        Q_EMIT closed();
    }
    Q_EMIT creation_ended();
}

}  // namespace ui
