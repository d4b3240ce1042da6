// The import of another client's torrents (and the predecessor's settings):
// read the source, optionally clear the list, add what the list lacks, and take
// back what this run added when it is cancelled.
#include <algorithm>
#include <set>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/engine_options.hpp"
#include "bittorrent/wren_import.hpp"
#include "core/detail/database_text.hpp"
#include "core/records.hpp"
#include "swarmkeep/base/log.hpp"

namespace bittorrent::session {

namespace log = swarmkeep::log;
namespace db = core::database;
using migrate::ImportItem;
using migrate::ItemKind;
using migrate::MigrationSource;

namespace {

// Removals go in chunks of this many, with a progress report before each.
constexpr std::size_t removal_chunk = 64;

TorrentSource source_of(ImportItem& item) {
    if (item.kind == ItemKind::Magnet) {
        return Magnet{std::move(item.source)};
    }
    std::vector<std::byte> bytes(item.source.size());
    std::ranges::transform(item.source, bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
    return TorrentFile{std::move(bytes)};
}

}  // namespace

ImportProgressText import_progress_text(const ImportProgress& progress, MigrationSource source,
                                        const i18n::Translations& translations) {
    ImportProgressText out;
    switch (progress.stage) {
    case ImportProgress::Stage::Scanning:
        out.text = i18n::translate_with(translations, "migrate_scanning", {migrate::display_name(source)});
        break;
    case ImportProgress::Stage::Purging:
        out.text = i18n::translate(translations, "migrate_purging");
        break;
    case ImportProgress::Stage::Adding:
        out.text = i18n::translate(translations, "migrate_adding");
        break;
    case ImportProgress::Stage::Undoing:
        out.text = i18n::translate(translations, "migrate_undoing");
        break;
    case ImportProgress::Stage::Finished:
        break;
    }
    if (progress.total != 0) {
        out.detail = std::to_string(progress.done) + " / " + std::to_string(progress.total);
    }
    return out;
}

std::string import_outcome_text(const ImportOutcome& outcome, const i18n::Translations& translations) {
    switch (outcome.status) {
    case ImportOutcome::Status::Failed:
        return outcome.error;
    case ImportOutcome::Status::Cancelled:
        return i18n::translate_with(translations, "migrate_reverted", {std::to_string(outcome.undone)});
    case ImportOutcome::Status::Finished:
        break;
    }
    std::string text = i18n::translate_with(translations, "wren_import_done",
                                            {std::to_string(outcome.added), std::to_string(outcome.skipped)});
    if (outcome.failed != 0) {
        text += ' ';
        text += i18n::translate_with(translations, "wren_import_failed", {std::to_string(outcome.failed)});
    }
    if (outcome.settings_copied != 0) {
        text += ' ';
        text += i18n::translate_with(translations, "wren_import_copied", {std::to_string(outcome.settings_copied)});
    }
    return text;
}

ImportOutcome Service::import_from_client(MigrationSource source, const std::filesystem::path& location, bool purge,
                                          bool copy_settings, const std::atomic<bool>& cancel,
                                          const ImportProgressSink& progress) {
    const auto report = [&](ImportProgress::Stage stage, std::uint64_t done, std::uint64_t total) {
        if (progress) {
            progress(ImportProgress{stage, done, total});
        }
    };
    ImportOutcome outcome;
    report(ImportProgress::Stage::Scanning, 0, 0);
    const std::filesystem::path resolved = migrate::resolve_source(source, location).value_or(location);
    auto scanned = migrate::read_source(source, resolved, cancel);
    if (!scanned) {
        outcome.status = ImportOutcome::Status::Failed;
        outcome.error = scanned.error().chain();
        log::warn(log_target, "import from {} failed: {}", migrate::display_name(source), outcome.error);
        return outcome;
    }
    for (auto& problem : scanned->problems) {
        log::warn(log_target, "import from {}: {} skipped: {}", migrate::display_name(source), problem.entry,
                  problem.reason);
        outcome.problems.push_back(std::move(problem));
    }
    outcome.failed = scanned->skipped;

    const auto held_hashes = [&] {
        std::vector<std::string> hashes;
        const std::lock_guard lock(m_records->lock);
        for (const auto& [hash, record] : m_records->map) {
            hashes.push_back(hash);
        }
        return hashes;
    };
    const auto remove_in_chunks = [&](const std::vector<std::string>& hashes, ImportProgress::Stage stage) {
        for (std::size_t first = 0; first < hashes.size(); first += removal_chunk) {
            report(stage, first, hashes.size());
            const auto last = std::min(hashes.size(), first + removal_chunk);
            remove_torrents(std::vector<std::string>(hashes.begin() + static_cast<std::ptrdiff_t>(first),
                                                     hashes.begin() + static_cast<std::ptrdiff_t>(last)),
                            false);
        }
    };
    if (purge) {
        remove_in_chunks(held_hashes(), ImportProgress::Stage::Purging);
    }

    const auto snapshot = [&] {
        const auto hashes = held_hashes();
        return std::set<std::string>(hashes.begin(), hashes.end());
    }();
    std::vector<std::string> added;
    std::vector<std::int32_t> created_labels;
    bool cancelled = false;
    auto& items = scanned->items;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (cancel.load()) {
            cancelled = true;
            break;
        }
        report(ImportProgress::Stage::Adding, i, items.size());
        auto& item = items[i];
        if (snapshot.contains(item.info_hash)) {
            ++outcome.skipped;
            continue;
        }
        std::optional<std::int32_t> label_id;
        if (item.label_name) {
            const std::string name(core::detail::trim_whitespace(*item.label_name));
            if (!name.empty()) {
                label_id = label_id_by_name(name);
                if (!label_id) {
                    core::Label label;
                    label.name = name;
                    core::log_write_failure("label", name, db::upsert_label(m_database, label));
                    label_id = label_id_by_name(name);
                    if (label_id) {
                        created_labels.push_back(*label_id);
                    }
                }
            }
        } else if (item.label_id && labels().contains(*item.label_id)) {
            // The predecessor's id names a label here only when this profile has
            // one of that id; any other id would break the torrent's row.
            label_id = item.label_id;
        }
        const std::string hash = item.info_hash;
        AddTorrentOptions options{.save_path = item.save_path,
                                  .only_files = std::nullopt,
                                  .label_id = label_id,
                                  .start = true,
                                  .top_of_queue = false,
                                  .stop_condition = StopCondition::None};
        const AddAnswer answer = add_torrent_settled(source_of(item), std::move(options));
        switch (answer.kind) {
        case AddAnswer::Kind::added:
            added.push_back(hash);
            ++outcome.added;
            break;
        case AddAnswer::Kind::already_present:
            ++outcome.skipped;
            break;
        case AddAnswer::Kind::failed:
            ++outcome.failed;
            outcome.problems.push_back(migrate::Problem{hash, answer.error});
            log::warn(log_target, "import from {}: {} refused: {}", migrate::display_name(source), hash, answer.error);
            break;
        }
    }

    if (copy_settings && source == MigrationSource::Wrenfield && !cancelled) {
        auto settings = wren_import::read_settings(resolved);
        if (!settings) {
            log::warn(log_target, "could not read {} settings: {}", migrate::display_name(source),
                      settings.error().chain());
        } else {
            outcome.settings_held_back = std::move(settings->held_back);
            for (const auto& [key, value] : settings->copy) {
                auto changed = db::set_setting(m_database, key, value);
                if (!changed) {
                    // Not counted: the user learns which setting stayed as it was.
                    core::log_write_failure("setting", key, changed.error());
                    outcome.problems.push_back(migrate::Problem{key, changed.error().chain()});
                } else if (*changed > 0) {
                    ++outcome.settings_copied;
                }
            }
        }
    }

    if (cancelled) {
        outcome.status = ImportOutcome::Status::Cancelled;
        remove_in_chunks(added, ImportProgress::Stage::Undoing);
        for (const auto id : created_labels) {
            core::log_write_failure("label", std::to_string(id), db::delete_label(m_database, id));
        }
        outcome.undone = added.size();
        outcome.added = 0;
    }
    report(ImportProgress::Stage::Finished, items.size(), items.size());
    log::info(log_target, "import from {}: {} added, {} already here, {} failed, {} undone, {} settings copied",
              migrate::display_name(source), outcome.added, outcome.skipped, outcome.failed, outcome.undone,
              outcome.settings_copied);
    return outcome;
}

}  // namespace bittorrent::session
