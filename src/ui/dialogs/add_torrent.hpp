// The Add torrent dialog's unit of the window controller: every way of adding
// from the window (the .torrent picker, the Add magnet links dialog, the
// command line of this launch and of a later one) queues its items here. The
// queue becomes one batch: each .torrent is read at once (one that does not
// parse is reported in the banner, the others go on), and then either every
// entry is added with the defaults (setting "skip_add_torrent_dialog") or the
// dialog (AddTorrentDialog, dialogs/AddTorrentDialog.qml) shows the batch one
// entry at a time, with its file tree, and adds it with the save folder,
// label, start, queue and stop choices and each entry's own file selection.
// Magnet links of a batch fetch their metadata meanwhile, so that their real
// file lists show. An entry the service refuses is reported by its name while
// the others are still added. UI thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QTimer>

#include "bittorrent/session.hpp"
#include "bittorrent/torrent_inspection.hpp"
#include "ui/models/file_tree.hpp"
#include "ui/models/file_tree_model.hpp"

namespace ui {

class UiController;

// One torrent of a batch and what the user chose for it.
struct AddEntry {
    // A parsed .torrent (also a magnet whose metadata arrived) ...
    std::vector<std::byte> bytes;
    // The file as read for the inspection, handed to the add so that it is not
    // read again (bytes is then left empty).
    std::shared_ptr<const bittorrent::session::ParsedTorrentFile> parsed;
    std::optional<bittorrent::session::TorrentInspection> inspection;
    // ... or a magnet link as queued (while `inspection` is none).
    std::string link;
    bool fetching = false;
    bool unavailable = false;
    std::unordered_set<std::uint64_t> excluded;
    std::unordered_set<std::string> collapsed;
    // The tree of the listed (non-padding) files, built once per metadata.
    std::vector<std::string> paths;
    std::vector<std::uint64_t> indices;
    std::vector<TreeRow> tree;
    std::vector<FileEntryRow> base;
    // The row last shown for each tree row, kept while its state stays, so that
    // a rebuild makes and compares only the rows that changed.
    std::vector<std::shared_ptr<const FileEntryRow>> shown;
};

// The files to download: none (all, padding files included) when nothing is
// left out or the entry is a magnet link, else the non-padding files not left
// out, in torrent order.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> chosen_files(const AddEntry& entry);
// The stop condition a row of the stop-condition list stands for (1 metadata
// received, 2 files checked, any other none).
[[nodiscard]] bittorrent::session::StopCondition stop_condition_of_choice(int index);
// The save folder typed: none when it is blank, else exactly as typed.
[[nodiscard]] std::optional<std::string> chosen_save_folder(const QString& typed);
// The name a batch entry shows: the torrent's name, or the magnet link's label.
[[nodiscard]] std::string entry_name(const AddEntry& entry);
// Sets up a parsed entry's tree: its listed files and their rows.
void set_inspection(AddEntry& entry, bittorrent::session::TorrentInspection inspection);
// The rows the entry's tree shows now, from its excluded and collapsed sets.
[[nodiscard]] std::vector<FileEntryRow> entry_rows(const AddEntry& entry);
// The same as shared rows, reusing the rows of the last call whose state stayed.
[[nodiscard]] std::vector<std::shared_ptr<const FileEntryRow>> shared_entry_rows(AddEntry& entry);
// Includes or leaves out every listed file below a folder ("" for all of them).
void set_folder_included(AddEntry& entry, std::string_view folder, bool included);
// Whether no listed file below the folder ("" for all) is left out.
[[nodiscard]] bool folder_included(const AddEntry& entry, std::string_view folder);

// An entry's tree model, which also tells the dialog whether a folder is
// included now (no listed file below it is left out), so that its box's click
// reports the state after the click.
class AddFileTreeModel : public FileTreeModel {
    Q_OBJECT

public:
    explicit AddFileTreeModel(std::function<bool(std::string_view)> included_of, QObject* parent)
        : FileTreeModel(parent), m_included(std::move(included_of)) {}
    Q_INVOKABLE bool folder_included(const QString& folder) const { return m_included(folder.toStdString()); }

private:
    std::function<bool(std::string_view)> m_included;
};

class AddTorrentController : public QObject {
    Q_OBJECT

public:
    explicit AddTorrentController(UiController& owner);
    ~AddTorrentController() override;
    AddTorrentController(const AddTorrentController&) = delete;
    AddTorrentController& operator=(const AddTorrentController&) = delete;

    // Queues items and opens the next batch unless a dialog is open.
    void queue(std::vector<bittorrent::session::TorrentSource> items);
    // The main window's "add-torrent": the .torrent picker, its files queued.
    void pick_torrent_files();

    // The open dialog, for tests: none while the slot is empty.
    [[nodiscard]] QQuickWindow* dialog() const { return m_dialog; }
    [[nodiscard]] const std::vector<AddEntry>& entries() const { return m_entries; }
    // Whether the dialog is visible; a hidden one is released and the next
    // batch opens. The modal watch's.
    [[nodiscard]] bool any_open();

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // The dialog was closed: the main window is unblocked.
    void closed();
    // A magnet entry's metadata fetch answered (tests wait for it).
    void metadata_answered();
    // Every add of a confirmed batch was answered by the service.
    void batch_added();

private Q_SLOTS:
    void on_accepted();
    void on_cancelled();
    void on_browse_clicked();
    void on_save_path_changed(const QString& text);
    void on_entry_selected(int index);
    void on_toggle_file_included(int file_index);
    void on_toggle_folder_included(const QString& path, bool included);
    void on_toggle_folder_collapsed(const QString& path);
    void on_queue_width_committed(double width);

private:
    struct Mailbox {
        std::mutex lock;
        int outstanding = 0;
        std::vector<std::string> refused;
    };

    void open_next();
    void show_entry(int index);
    void rebuild(std::size_t index);
    void update_queue_row(std::size_t index);
    void poll();
    void close();
    void add_all(std::vector<std::pair<AddEntry, bittorrent::session::AddTorrentOptions>> adds);
    [[nodiscard]] AddEntry* current();
    [[nodiscard]] bool from_dialog() const;
    [[nodiscard]] QString free_space_text(const QString& typed) const;
    [[nodiscard]] QString message_of(const AddEntry& entry) const;
    void set_dialog(const char* name, const QVariant& value);

    UiController& m_owner;
    std::deque<bittorrent::session::TorrentSource> m_pending;
    QPointer<QQuickWindow> m_dialog;
    std::vector<AddEntry> m_entries;
    QPointer<AddFileTreeModel> m_files;  // the shown entry's rows
    std::vector<std::int32_t> m_label_ids;
    std::shared_ptr<bittorrent::session::MagnetMetadataResults> m_metadata;
    std::shared_ptr<Mailbox> m_mailbox = std::make_shared<Mailbox>();
    bool m_adding = false;
    QTimer m_poll;
};

}  // namespace ui
