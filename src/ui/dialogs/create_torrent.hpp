// The Create torrent dialog's unit of the window controller: opens the dialog
// (CreateTorrentDialog, dialogs/CreateTorrentDialog.qml) for the main window's
// "create", answers its pickers, starts a creation through the torrent
// service's create_torrent_file with what the form holds, shows the hashing's
// progress, and applies each creation's outcome: the error in the dialog, or
// the new torrent added and seeded from its source and the dialog closed.
// Cancel (its button, Escape or the window's close button) stops a running
// creation at once and leaves no file behind. UI thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "bittorrent/session.hpp"
#include "bittorrent/torrent_create.hpp"

namespace ui {

class UiController;

// The piece-size list: "piece_size_auto" (translated, the caller's) and then
// these labels, shown as they stand.
[[nodiscard]] QStringList piece_size_labels();
// The piece size a row of that list stands for: rows 1 to 6 from 64 KiB to
// 2 MiB; none (automatic) for row 0 and any row outside the list.
[[nodiscard]] std::optional<std::uint32_t> piece_size_of_choice(int index);
// The version a row of the version list ("v1", "v2", hybrid) stands for; v1
// for any other row.
[[nodiscard]] bittorrent::torrent_create::TorrentVersion version_of_choice(int index);
// The addresses of a box with one per line: each line trimmed of white space,
// empty ones dropped, in their order, otherwise as typed.
[[nodiscard]] std::vector<std::string> address_lines(const QString& text);
// The source as the creation names it: "dir/" and "dir/." are the folder dir.
[[nodiscard]] std::filesystem::path named_source(const std::filesystem::path& source);
// The save picker's proposal: the source's name and ".torrent" beside the
// source, "torrent.torrent" for a source without a name (a root).
[[nodiscard]] std::filesystem::path proposed_torrent_file(const std::filesystem::path& source);

class CreateTorrentController : public QObject {
    Q_OBJECT

public:
    explicit CreateTorrentController(UiController& owner);
    ~CreateTorrentController() override;
    CreateTorrentController(const CreateTorrentController&) = delete;
    CreateTorrentController& operator=(const CreateTorrentController&) = delete;

    // The main window's "create": shows the open dialog again as it is, or makes
    // a fresh one. Error (nothing shown): why the dialog could not be made.
    std::expected<void, std::string> open();

    // The open dialog, for tests: none while the slot is empty.
    [[nodiscard]] QQuickWindow* dialog() const { return m_dialog; }
    // Whether the dialog is visible; releases a hidden one. The modal watch's.
    [[nodiscard]] bool any_open();
    // Creations started and not yet ended.
    [[nodiscard]] std::size_t running() const { return m_jobs.size(); }

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // The dialog was closed: the main window is unblocked.
    void closed();
    // A creation's outcome was applied (tests wait for it).
    void creation_ended();

private Q_SLOTS:
    void on_choose_file_clicked();
    void on_choose_folder_clicked();
    void on_create_clicked();
    void on_cancel_clicked();

private:
    // One creation: what it was started with and from which dialog.
    struct Job {
        std::shared_ptr<bittorrent::torrent_create::CreateProgress> progress;
        std::filesystem::path source;
        std::filesystem::path output;
        bool add_to_session = true;
        QPointer<QQuickWindow> dialog;
        bool cancelled = false;
    };
    // What ended creations leave for the UI thread, each under its own number and
    // in the order they ended, so that no outcome takes another's place.
    struct Mailbox {
        std::mutex lock;
        std::deque<std::pair<std::uint64_t, bittorrent::session::CreateTorrentOutcome>> outcomes;
    };

    // The running creation's progress into its dialog, then every outcome that came.
    void poll();
    void apply(Job job, bittorrent::session::CreateTorrentOutcome outcome);
    // The creation started from this dialog that still runs, if any.
    Job* job_of(const QQuickWindow* dialog);
    // Cancel and the window's close button: stops the dialog's creation and hides it.
    void cancel(QQuickWindow* dialog);
    void set_dialog(const char* name, const QVariant& value);
    [[nodiscard]] QQuickWindow* sending_dialog() const;

    UiController& m_owner;
    QPointer<QQuickWindow> m_dialog;
    std::map<std::uint64_t, Job> m_jobs;
    std::uint64_t m_next_job = 1;
    std::shared_ptr<Mailbox> m_mailbox = std::make_shared<Mailbox>();
    QTimer m_poll;
};

}  // namespace ui
