// The Add torrent dialog's unit: the queue of items to add, the batch the
// dialog shows, each entry's tree and selection, the magnet metadata fetches
// and the adds with their answers.
#include "ui/dialogs/add_torrent.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <QEvent>
#include <QVariantMap>

#include "core/configuration.hpp"
#include "core/i18n.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/utils.hpp"
#include "swarmkeep/base/log.hpp"
#include "ui/controller/controller.hpp"
#include "ui/controller/service_worker.hpp"
#include "ui/controller/window_text.hpp"
#include "ui/dialogs/dialogs.hpp"
#include "ui/main/refresh.hpp"
#include "ui/models/file_tree_model.hpp"
#include "ui/runtime/column_set.hpp"
#include "ui/runtime/shared_globals.hpp"

namespace ui {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
namespace log = swarmkeep::log;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";
constexpr int k_poll_ms = 250;

QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

std::int64_t as_signed(std::uint64_t value) {
    return value > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(value);
}

// ["a", "b"] as the log lines write a list of names.
std::string quoted_list(const std::vector<AddEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += (i ? ", \"" : "\"") + entry_name(entries[i]) + "\"";
    }
    return out + "]";
}

std::optional<std::vector<std::byte>> read_whole(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot be opened";
        return std::nullopt;
    }
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot be read";
        return std::nullopt;
    }
    std::vector<std::byte> bytes(chars.size());
    std::transform(chars.begin(), chars.end(), bytes.begin(), [](char c) { return std::byte(c); });
    return bytes;
}

// A row of the torrents pane: {name, size}.
QVariantMap queue_row_of(const AddEntry& entry) {
    return QVariantMap{
        {QStringLiteral("name"), q(entry_name(entry))},
        {QStringLiteral("size"),
         entry.inspection ? q(core::utils::format_size(as_signed(entry.inspection->total_size))) : QString()}};
}

}  // namespace

std::optional<std::vector<std::uint64_t>> chosen_files(const AddEntry& entry) {
    if (!entry.inspection || entry.excluded.empty()) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> files;
    for (const auto& file : entry.inspection->files) {
        if (!file.padding && !entry.excluded.contains(file.index)) {
            files.push_back(file.index);
        }
    }
    return files;
}

bs::StopCondition stop_condition_of_choice(int index) {
    switch (index) {
    case 1:
        return bs::StopCondition::MetadataReceived;
    case 2:
        return bs::StopCondition::FilesChecked;
    default:
        return bs::StopCondition::None;
    }
}

std::optional<std::string> chosen_save_folder(const QString& typed) {
    if (typed.trimmed().isEmpty()) {
        return std::nullopt;
    }
    return typed.toStdString();
}

std::string entry_name(const AddEntry& entry) {
    return entry.inspection ? entry.inspection->name : bs::magnet_label(entry.link);
}

void set_inspection(AddEntry& entry, bs::TorrentInspection inspection) {
    entry.paths.clear();
    entry.indices.clear();
    for (const auto& file : inspection.files) {
        if (!file.padding) {
            entry.paths.push_back(file.path);
            entry.indices.push_back(file.index);
        }
    }
    std::vector<std::string_view> views(entry.paths.begin(), entry.paths.end());
    entry.tree = build_tree_rows(views);
    entry.base.clear();
    entry.base.reserve(entry.tree.size());
    for (const TreeRow& row : entry.tree) {
        FileEntryRow base;
        base.name = q(row.name);
        base.depth = int(row.depth);
        base.guides = int(row.guides);
        base.is_last = row.last;
        if (row.file) {
            base.file_index = int(entry.indices[*row.file]);
            base.kind = file_kind(row.name);
        } else {
            base.path = q(row.path);
        }
        entry.base.push_back(std::move(base));
    }
    // Sizes by file index: the inspection lists every file once.
    std::unordered_map<std::uint64_t, std::uint64_t> lengths;
    for (const auto& file : inspection.files) {
        lengths.emplace(file.index, file.length);
    }
    for (FileEntryRow& base : entry.base) {
        if (base.file_index >= 0) {
            base.size_text = q(core::utils::format_size(as_signed(lengths[std::uint64_t(base.file_index)])));
        }
    }
    entry.inspection = std::move(inspection);
    entry.excluded.clear();
    entry.collapsed.clear();
    entry.shown.clear();
}

namespace {

// Each tree row's include state and whether it shows, from the entry's sets.
struct TreeState {
    std::vector<FolderState> states;
    std::vector<std::size_t> visible;
};

TreeState tree_state(const AddEntry& entry) {
    std::vector<bool> included(entry.paths.size(), true);
    if (!entry.excluded.empty()) {
        for (std::size_t p = 0; p < entry.indices.size(); ++p) {
            included[p] = !entry.excluded.contains(entry.indices[p]);
        }
    }
    return TreeState{folder_states(entry.tree, included), visible_tree_rows(entry.tree, entry.collapsed)};
}

FileEntryRow row_of(const AddEntry& entry, const TreeState& state, std::size_t i) {
    FileEntryRow row = entry.base[i];
    row.included = state.states[i].included;
    row.partial = state.states[i].partial;
    if (!entry.tree[i].file) {
        row.expanded = !entry.collapsed.contains(entry.tree[i].path);
    }
    return row;
}

// The listed files below a folder ("" for all), by their positions: the rows
// after the folder's own row that are deeper than it.
std::vector<std::size_t> files_below(const AddEntry& entry, std::string_view folder) {
    std::vector<std::size_t> files;
    std::size_t start = 0;
    std::uint32_t depth = 0;
    bool everything = folder.empty();
    if (!everything) {
        const auto it = std::find_if(entry.tree.begin(), entry.tree.end(),
                                     [&](const TreeRow& row) { return !row.file && row.path == folder; });
        if (it == entry.tree.end()) {
            return files;
        }
        start = std::size_t(it - entry.tree.begin()) + 1;
        depth = it->depth;
    }
    for (std::size_t i = start; i < entry.tree.size(); ++i) {
        if (!everything && entry.tree[i].depth <= depth) {
            break;
        }
        if (entry.tree[i].file) {
            files.push_back(*entry.tree[i].file);
        }
    }
    return files;
}

}  // namespace

std::vector<FileEntryRow> entry_rows(const AddEntry& entry) {
    if (!entry.inspection) {
        return {};
    }
    const TreeState state = tree_state(entry);
    std::vector<FileEntryRow> rows;
    rows.reserve(state.visible.size());
    for (const std::size_t i : state.visible) {
        rows.push_back(row_of(entry, state, i));
    }
    return rows;
}

std::vector<std::shared_ptr<const FileEntryRow>> shared_entry_rows(AddEntry& entry) {
    if (!entry.inspection) {
        entry.shown.clear();
        return {};
    }
    const TreeState state = tree_state(entry);
    entry.shown.resize(entry.tree.size());
    std::vector<std::shared_ptr<const FileEntryRow>> rows;
    rows.reserve(state.visible.size());
    for (const std::size_t i : state.visible) {
        auto& kept = entry.shown[i];
        const bool expanded = !entry.tree[i].file && !entry.collapsed.contains(entry.tree[i].path);
        if (!kept || kept->included != state.states[i].included || kept->partial != state.states[i].partial ||
            kept->expanded != expanded) {
            kept = std::make_shared<const FileEntryRow>(row_of(entry, state, i));
        }
        rows.push_back(kept);
    }
    return rows;
}

void set_folder_included(AddEntry& entry, std::string_view folder, bool included) {
    for (const std::size_t p : files_below(entry, folder)) {
        if (included) {
            entry.excluded.erase(entry.indices[p]);
        } else {
            entry.excluded.insert(entry.indices[p]);
        }
    }
}

bool folder_included(const AddEntry& entry, std::string_view folder) {
    if (entry.excluded.empty()) {
        return true;
    }
    const auto files = files_below(entry, folder);
    return std::none_of(files.begin(), files.end(),
                        [&](std::size_t p) { return entry.excluded.contains(entry.indices[p]); });
}

AddTorrentController::AddTorrentController(UiController& owner) : m_owner(owner) {
    m_poll.setInterval(k_poll_ms);
    connect(&m_poll, &QTimer::timeout, this, &AddTorrentController::poll);
}

AddTorrentController::~AddTorrentController() { delete m_dialog.data(); }

void AddTorrentController::queue(std::vector<bs::TorrentSource> items) {
    for (auto& item : items) {
        m_pending.push_back(std::move(item));
    }
    open_next();
}

void AddTorrentController::pick_torrent_files() {
    const auto& shell = m_owner.shell();
    if (!shell.pick_files) {
        return;
    }
    const i18n::Translations& tr = m_owner.translations();
    const auto picked = shell.pick_files(ui_text(tr, "add_torrent_s"), ui_text(tr, "torrent_file_s"), {"torrent"});
    if (picked.empty()) {
        return;
    }
    std::string listed = "[";
    for (std::size_t i = 0; i < picked.size(); ++i) {
        listed += (i ? ", \"" : "\"") + picked[i] + "\"";
    }
    log::info(k_target, "add torrent(s): picker returned {} file(s): {}]", picked.size(), listed);
    std::vector<bs::TorrentSource> items;
    for (const auto& path : picked) {
        std::string error;
        if (auto bytes = read_whole(path, error)) {
            items.emplace_back(bs::TorrentFile{std::move(*bytes)});
        } else {
            log::error(k_target, "cannot read {}: {}", path, error);
        }
    }
    queue(std::move(items));
}

void AddTorrentController::open_next() {
    if (m_dialog || m_pending.empty()) {
        return;
    }
    const i18n::Translations& tr = m_owner.translations();
    std::vector<AddEntry> entries;
    std::vector<std::string> errors;
    // An item that cannot be added is told in the banner, once.
    const auto refuse = [&errors](std::string error) {
        log::error(k_target, "{}", error);
        if (std::find(errors.begin(), errors.end(), error) == errors.end()) {
            errors.push_back(std::move(error));
        }
    };
    while (!m_pending.empty()) {
        bs::TorrentSource item = std::move(m_pending.front());
        m_pending.pop_front();
        if (auto* file = std::get_if<bs::TorrentFile>(&item)) {
            auto parsed = file->parsed ? std::move(file->parsed) : bs::parse_torrent_file(std::move(file->bytes));
            auto inspected = bs::inspect_torrent_file(*parsed);
            if (!inspected) {
                refuse(inspected.error());
                continue;
            }
            AddEntry entry;
            entry.parsed = std::move(parsed);
            set_inspection(entry, std::move(*inspected));
            entries.push_back(std::move(entry));
        } else {
            AddEntry entry;
            entry.link = std::get<bs::Magnet>(item).text;
            // A link the service would refuse is told now, as a file that does
            // not parse is, rather than listed as one to add.
            if (auto refused = bs::magnet_refusal(entry.link)) {
                refuse(entry.link + ": " + *refused);
                continue;
            }
            entries.push_back(std::move(entry));
        }
    }
    if (!errors.empty()) {
        QString text = ui_text(tr, "add_torrent_failed");
        for (const auto& error : errors) {
            text += QLatin1Char('\n') + q(error);
        }
        m_owner.show_status_message(text, true);
    }
    if (entries.empty()) {
        return;
    }
    const core::Configuration config(m_owner.start().database);
    if (core::settings::skip_add_torrent_dialog.get(config)) {
        log::info(k_target, "adding {} torrent(s) without the dialog", entries.size());
        std::vector<std::pair<AddEntry, bs::AddTorrentOptions>> adds;
        for (auto& entry : entries) {
            adds.emplace_back(std::move(entry), bs::AddTorrentOptions{});
        }
        add_all(std::move(adds));
        return;
    }
    log::info(k_target, "add dialog: {} torrent(s) in this batch: {}", entries.size(), quoted_list(entries));
    std::string error;
    QQuickWindow* dialog = m_owner.dialogs()->create("AddTorrentDialog", error);
    if (!dialog) {
        log::error(k_target, "cannot create the add-torrent dialog: {}", error);
        return;
    }
    m_dialog = dialog;
    m_entries = std::move(entries);
    // The tree's two columns: the name takes what the size leaves (the markup keeps it so).
    if (auto* globals = dialog->findChild<SharedGlobals*>(QString(), Qt::FindDirectChildrenOnly)) {
        globals->file_columns()->apply(QStringList{ui_text(tr, "name"), ui_text(tr, "size")}, {400, 100});
    }
    m_metadata = std::make_shared<bs::MagnetMetadataResults>();
    for (auto& entry : m_entries) {
        if (!entry.inspection) {
            log::info(k_target, "add dialog: fetching magnet metadata");
            entry.fetching = true;
            m_owner.start().session->fetch_magnet_metadata(entry.link, m_metadata);
        }
    }
    // One model for the dialog, brought to each entry's rows in turn: a model
    // of its own per entry left the list's reused rows showing the rows of the
    // entry shown before (the list keeps its pool of rows across a model swap).
    if (m_files) {
        m_files->deleteLater();
    }
    m_files = new AddFileTreeModel(
        [this](std::string_view folder) {
            const AddEntry* entry = current();
            return entry && folder_included(*entry, folder);
        },
        this);
    QVariantList queue;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        queue.push_back(queue_row_of(m_entries[i]));
    }
    dialog->setProperty("queue", queue);
    dialog->setProperty("files", QVariant::fromValue(static_cast<QObject*>(m_files.data())));
    dialog->setProperty("stop_condition_choices",
                        QStringList{ui_text(tr, "none"), ui_text(tr, "stop_condition_metadata_received"),
                                    ui_text(tr, "stop_condition_files_checked")});
    dialog->setProperty("stop_condition_index", 0);
    QStringList labels{ui_text(tr, "none")};
    m_label_ids.clear();
    for (const auto& [id, name] : m_owner.start().session->labels()) {
        m_label_ids.push_back(id);
        labels.push_back(q(name));
    }
    dialog->setProperty("label_choices", labels);
    dialog->setProperty("label_index", 0);
    const auto stored_folder = core::configuration::get_string(config, "default_save_path");
    dialog->setProperty("save_path", stored_folder ? q(*stored_folder) : QString());
    if (const auto width = read_layout_value(m_owner.start().database, "ui.add_queue_width", 120.0F, 1200.0F)) {
        dialog->setProperty("queue_width", double(*width));
    }
    show_entry(0);
    set_dialog("free_space", free_space_text(dialog->property("save_path").toString()));
    connect(dialog, SIGNAL(accepted()), this, SLOT(on_accepted()));
    connect(dialog, SIGNAL(cancelled()), this, SLOT(on_cancelled()));
    // The folder picker runs after the press is delivered (one opened inside
    // the window's event delivery is never drawn under X11).
    connect(dialog, SIGNAL(browse_clicked()), this, SLOT(on_browse_clicked()), Qt::QueuedConnection);
    connect(dialog, SIGNAL(save_path_changed(QString)), this, SLOT(on_save_path_changed(QString)));
    connect(dialog, SIGNAL(entry_selected(int)), this, SLOT(on_entry_selected(int)));
    connect(dialog, SIGNAL(toggle_file_included(int)), this, SLOT(on_toggle_file_included(int)));
    connect(dialog, SIGNAL(toggle_folder_included(QString, bool)), this,
            SLOT(on_toggle_folder_included(QString, bool)));
    connect(dialog, SIGNAL(toggle_folder_collapsed(QString)), this, SLOT(on_toggle_folder_collapsed(QString)));
    connect(dialog, SIGNAL(queue_width_committed(double)), this, SLOT(on_queue_width_committed(double)));
    dialog->installEventFilter(this);
    m_owner.dialogs()->present(dialog);
    m_poll.start();
}

bool AddTorrentController::any_open() {
    if (!m_dialog) {
        return false;
    }
    if (m_dialog->isVisible()) {
        return true;
    }
    // Hidden by its close button: the batch goes, nothing is added.
    close();
    return false;
}

bool AddTorrentController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && m_dialog && watched == static_cast<QObject*>(m_dialog.get())) {
        event->ignore();
        close();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool AddTorrentController::from_dialog() const { return m_dialog && sender() == m_dialog.get(); }

void AddTorrentController::set_dialog(const char* name, const QVariant& value) {
    if (m_dialog && m_dialog->property(name) != value) {
        m_dialog->setProperty(name, value);
    }
}

AddEntry* AddTorrentController::current() {
    if (!m_dialog) {
        return nullptr;
    }
    const int index = m_dialog->property("current_entry").toInt();
    return index >= 0 && std::size_t(index) < m_entries.size() ? &m_entries[std::size_t(index)] : nullptr;
}

QString AddTorrentController::message_of(const AddEntry& entry) const {
    if (entry.inspection) {
        return {};
    }
    const i18n::Translations& tr = m_owner.translations();
    const QString later =
        q(i18n::translate_with(tr, "add_magnet_metadata_later", {i18n::translate(tr, "state_downloading_metadata")}));
    if (entry.unavailable) {
        return later;
    }
    return ui_text(tr, "fetching_magnet_metadata") + QStringLiteral("\n\n") + later;
}

QString AddTorrentController::free_space_text(const QString& typed) const {
    fs::path folder;
    if (!typed.trimmed().isEmpty()) {
        folder = fs::path(typed.trimmed().toStdString());
    } else {
        folder = core::settings::save_folder(core::Configuration(m_owner.start().database));
    }
    const auto space = core::utils::free_space(folder);
    if (!space) {
        return {};
    }
    return q(i18n::translate_with(m_owner.translations(), "free_space_on_disk",
                                  {core::utils::format_size(as_signed(space->available))}));
}

void AddTorrentController::update_queue_row(std::size_t index) {
    if (!m_dialog || index >= m_entries.size()) {
        return;
    }
    const AddEntry& entry = m_entries[index];
    QVariantList queue = m_dialog->property("queue").toList();
    if (index >= std::size_t(queue.size())) {
        return;
    }
    queue[qsizetype(index)] = queue_row_of(entry);
    m_dialog->setProperty("queue", queue);
}

void AddTorrentController::rebuild(std::size_t index) {
    // Only the entry shown has its rows in the model; another one's are made when it is shown.
    if (m_files && m_dialog && index < m_entries.size() && m_dialog->property("current_entry").toInt() == int(index)) {
        m_files->update(shared_entry_rows(m_entries[index]));
    }
}

void AddTorrentController::show_entry(int index) {
    if (!m_dialog || index < 0 || std::size_t(index) >= m_entries.size()) {
        return;
    }
    const AddEntry& entry = m_entries[std::size_t(index)];
    m_dialog->setProperty("current_entry", index);
    rebuild(std::size_t(index));
    set_dialog("entry_name", q(entry_name(entry)));
    set_dialog("entry_size",
               entry.inspection ? q(core::utils::format_size(as_signed(entry.inspection->total_size))) : QString());
    set_dialog("files_message", message_of(entry));
}

void AddTorrentController::on_entry_selected(int index) {
    if (from_dialog()) {
        show_entry(index);
    }
}

void AddTorrentController::on_toggle_file_included(int file_index) {
    AddEntry* entry = from_dialog() ? current() : nullptr;
    if (!entry || file_index < 0) {
        return;
    }
    const auto index = std::uint64_t(file_index);
    if (!entry->excluded.erase(index)) {
        entry->excluded.insert(index);
    }
    rebuild(std::size_t(entry - m_entries.data()));
}

void AddTorrentController::on_toggle_folder_included(const QString& path, bool included) {
    AddEntry* entry = from_dialog() ? current() : nullptr;
    if (!entry || !entry->inspection) {
        return;
    }
    set_folder_included(*entry, path.toStdString(), included);
    rebuild(std::size_t(entry - m_entries.data()));
}

void AddTorrentController::on_toggle_folder_collapsed(const QString& path) {
    AddEntry* entry = from_dialog() ? current() : nullptr;
    if (!entry) {
        return;
    }
    const std::string key = path.toStdString();
    if (!entry->collapsed.erase(key)) {
        entry->collapsed.insert(key);
    }
    rebuild(std::size_t(entry - m_entries.data()));
}

void AddTorrentController::on_browse_clicked() {
    if (!from_dialog() || !m_owner.shell().pick_folder) {
        return;
    }
    const auto picked = m_owner.shell().pick_folder(ui_text(m_owner.translations(), "save_torrent_to"),
                                                    m_dialog->property("save_path").toString().toStdString());
    if (picked && m_dialog) {
        m_dialog->setProperty("save_path", q(*picked));
    }
}

void AddTorrentController::on_save_path_changed(const QString& text) {
    if (from_dialog()) {
        set_dialog("free_space", free_space_text(text));
    }
}

void AddTorrentController::on_queue_width_committed(double width) {
    if (!from_dialog()) {
        return;
    }
    const std::string text = format_layout_value(float(width));
    if (auto stored = core::database::put_persistent_object(m_owner.start().database, "ui.add_queue_width", text);
        !stored) {
        log::debug(k_target, "cannot store the add dialog's pane width: {}", stored.error().chain());
    }
}

void AddTorrentController::on_accepted() {
    if (!from_dialog()) {
        return;
    }
    bs::AddTorrentOptions shared;
    shared.save_path = chosen_save_folder(m_dialog->property("save_path").toString());
    shared.start = m_dialog->property("start_after_add").toBool();
    shared.top_of_queue = m_dialog->property("top_of_queue").toBool();
    shared.stop_condition = stop_condition_of_choice(m_dialog->property("stop_condition_index").toInt());
    const int label = m_dialog->property("label_index").toInt();
    if (label >= 1 && std::size_t(label) <= m_label_ids.size()) {
        shared.label_id = m_label_ids[std::size_t(label - 1)];
    }
    log::info(k_target, "add dialog: adding {} torrent(s): {}", m_entries.size(), quoted_list(m_entries));
    std::vector<std::pair<AddEntry, bs::AddTorrentOptions>> adds;
    for (auto& entry : m_entries) {
        bs::AddTorrentOptions options = shared;
        options.only_files = chosen_files(entry);
        adds.emplace_back(std::move(entry), std::move(options));
    }
    add_all(std::move(adds));
    close();
}

void AddTorrentController::on_cancelled() {
    if (from_dialog()) {
        close();
    }
}

void AddTorrentController::close() {
    if (m_dialog) {
        m_dialog->removeEventFilter(this);
        m_dialog->hide();
        m_dialog->deleteLater();
        m_dialog = nullptr;
    }
    m_entries.clear();
    // The fetches of a batch that went run to their end; their answers are dropped.
    m_metadata.reset();
    Q_EMIT closed();
    // Items queued while the dialog was open come in a dialog of their own.
    QTimer::singleShot(0, this, &AddTorrentController::open_next);
}

void AddTorrentController::add_all(std::vector<std::pair<AddEntry, bs::AddTorrentOptions>> adds) {
    {
        const std::lock_guard held(m_mailbox->lock);
        m_mailbox->outstanding += int(adds.size());
    }
    m_owner.worker().post([session = m_owner.start().session, mailbox = m_mailbox, waiting = m_owner.waiting_links(),
                           adds = std::move(adds)]() mutable {
        for (auto& [entry, options] : adds) {
            const std::string name = entry_name(entry);
            // A magnet link is stored waiting for its metadata (a .torrent URL only
            // once the engine has it, which the service tells itself).
            const bool waits = !entry.inspection && entry.link.starts_with("magnet:");
            bs::TorrentSource source =
                entry.inspection ? bs::TorrentSource(bs::TorrentFile{std::move(entry.bytes), std::move(entry.parsed)})
                                 : bs::TorrentSource(bs::Magnet{entry.link});
            if (!entry.inspection) {
                options.only_files.reset();
            }
            // Each answer on its own: one refused entry leaves the others added.
            session->add_torrent_stored(std::move(source), std::move(options),
                                        [mailbox, waiting, name, waits](bs::StoredAdd stored) {
                                            if (waits && stored.outcome == bs::StoredAdd::Outcome::stored) {
                                                waiting->push(bs::event::TorrentAdded{stored.info_hash, name});
                                            }
                                            const std::lock_guard held(mailbox->lock);
                                            --mailbox->outstanding;
                                            // A refusal the service reported itself is in the window's banner already.
                                            if (stored.outcome == bs::StoredAdd::Outcome::refused && !stored.reported) {
                                                mailbox->refused.push_back(name + ": " + stored.error);
                                            }
                                        });
        }
    });
    m_adding = true;
    m_owner.request_refresh();
    m_poll.start();
}

void AddTorrentController::poll() {
    bool adds_done = false;
    std::vector<std::string> refused;
    {
        const std::lock_guard held(m_mailbox->lock);
        refused.swap(m_mailbox->refused);
        adds_done = m_mailbox->outstanding == 0;
    }
    if (!refused.empty()) {
        QString text = ui_text(m_owner.translations(), "add_torrent_failed");
        for (const auto& line : refused) {
            log::error(k_target, "add dialog: {}", line);
            text += QLatin1Char('\n') + q(line);
        }
        m_owner.show_status_message(text, true);
    }
    std::vector<bs::MagnetMetadataResult> answers;
    if (m_metadata) {
        const std::lock_guard held(m_metadata->lock);
        answers.swap(m_metadata->list);
    }
    for (auto& answer : answers) {
        const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const AddEntry& e) {
            return !e.inspection && e.fetching && e.link == answer.text;
        });
        if (it == m_entries.end()) {
            continue;
        }
        it->fetching = false;
        if (!answer.torrent_bytes) {
            it->unavailable = true;
        } else if (auto parsed = bs::parse_torrent_file(std::move(*answer.torrent_bytes));
                   auto inspected = bs::inspect_torrent_file(*parsed)) {
            log::info(k_target, "add dialog: metadata arrived for {}", inspected->name);
            it->parsed = std::move(parsed);
            set_inspection(*it, std::move(*inspected));
        } else {
            log::warn(k_target, "add dialog: magnet metadata would not parse: {}", inspected.error());
            it->unavailable = true;
        }
        const auto index = std::size_t(it - m_entries.begin());
        update_queue_row(index);
        rebuild(index);
        if (m_dialog && m_dialog->property("current_entry").toInt() == int(index)) {
            show_entry(int(index));
        }
        Q_EMIT metadata_answered();
    }
    const bool fetching =
        m_dialog && std::any_of(m_entries.begin(), m_entries.end(), [](const AddEntry& e) { return e.fetching; });
    if (adds_done && !fetching) {
        m_poll.stop();
    }
    if (adds_done && m_adding) {
        m_adding = false;
        m_owner.request_refresh();
        Q_EMIT batch_added();
    }
}

}  // namespace ui
