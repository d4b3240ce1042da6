// The details panel's refresh computation.
#include "ui/details/details_refresh.hpp"

#include <array>
#include <limits>

#include "core/geoip.hpp"
#include "core/torrent_records.hpp"
#include "core/utils.hpp"
#include "ui/controller/window_text.hpp"

namespace ui {

namespace bs = bittorrent::session;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::int64_t as_signed(std::uint64_t value) {
    return value > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                           : std::int64_t(value);
}

bool same_file_list(const DetailsState& state, const std::string& hash, const std::vector<bs::FileSummary>& files) {
    if (state.tree_hash != hash || state.tree_indexes.size() != files.size()) {
        return false;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (state.tree_indexes[i] != files[i].index || state.tree_lengths[i] != files[i].length ||
            state.tree_paths[i] != files[i].path) {
            return false;
        }
    }
    return true;
}

void rebuild_tree(DetailsState& state, const std::string& hash, const std::vector<bs::FileSummary>& files) {
    state.tree_hash = hash;
    state.tree_indexes.clear();
    state.tree_paths.clear();
    state.tree_lengths.clear();
    std::vector<std::string_view> paths;
    paths.reserve(files.size());
    for (const auto& f : files) {
        state.tree_indexes.push_back(f.index);
        state.tree_paths.push_back(f.path);
        state.tree_lengths.push_back(f.length);
    }
    for (const auto& p : state.tree_paths) {
        paths.emplace_back(p);
    }
    state.tree = build_tree_rows(paths);
    state.tree_base.clear();
    state.tree_base.reserve(state.tree.size());
    for (const TreeRow& t : state.tree) {
        FileEntryRow base;
        base.name = q(t.name);
        base.depth = int(t.depth);
        base.guides = int(t.guides);
        base.is_last = t.last;
        if (t.file) {
            const auto& f = files[*t.file];
            base.file_index = int(f.index);
            base.kind = file_kind(t.name);
            base.size_text = q(core::utils::format_size(as_signed(f.length)));
        } else {
            base.path = q(t.path);
            base.priority = -1;
        }
        state.tree_base.push_back(std::move(base));
    }
    state.tree_rows.assign(state.tree.size(), nullptr);
}

QImage flag_of(DetailsState& state, const std::string& code) {
    std::string key;
    for (const char c : code) {
        key += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    if (const auto it = state.flag_images.find(key); it != state.flag_images.end()) {
        return it->second;
    }
    QImage image;
    if (const auto rgba = flags::flag_image(state.flag_cache, key)) {
        image = QImage(rgba->pixels.data(), int(rgba->width), int(rgba->height), int(rgba->width * 4),
                       QImage::Format_RGBA8888)
                    .copy();
    }
    state.flag_images.emplace(key, image);
    return image;
}

}  // namespace

DetailsSnapshot gather_details(const bs::Session& session, const core::DatabaseHandle& database,
                               const DetailsRequest& request, std::optional<bs::TorrentSummary> summary,
                               const i18n::Translations& tr) {
    DetailsSnapshot out;
    if (!request.shown || !request.info_hash) {
        return out;
    }
    const std::string& hash = *request.info_hash;
    out.summary = std::move(summary);
    switch (request.tab) {
    case k_overview_tab:
        out.pieces = session.piece_map(hash, request.bar_width);
        break;
    case k_files_tab:
        out.files = session.files(hash);
        // A priority that cannot be read counts as none stored.
        out.priorities =
            core::database::torrent_file_priorities(database, hash).value_or(std::map<std::int64_t, std::int64_t>{});
        break;
    case k_peers_tab:
        out.peers = session.peers(hash);
        break;
    case k_trackers_tab:
        if (!request.trackers_frozen) {
            out.trackers = session.tracker_rows(hash, tr);
            out.tiers = session.trackers(hash).size();
        }
        break;
    default:
        break;
    }
    return out;
}

std::vector<std::shared_ptr<const FileEntryRow>> compute_file_rows(
    const std::string& info_hash, const std::vector<bs::FileSummary>& files,
    const std::map<std::int64_t, std::int64_t>& priorities, const std::unordered_set<std::string>& collapsed,
    const std::shared_ptr<const i18n::Translations>& tr, DetailsState& state) {
    if (!same_file_list(state, info_hash, files)) {
        rebuild_tree(state, info_hash, files);
    }
    if (state.rows_language != tr) {
        state.rows_language = tr;
        std::fill(state.tree_rows.begin(), state.tree_rows.end(), nullptr);
    }
    const std::array<QString, 4> priority_texts{ui_text(*tr, priority_key(0)), ui_text(*tr, priority_key(1)),
                                                ui_text(*tr, priority_key(2)), ui_text(*tr, priority_key(3))};
    std::vector<bool> file_included(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        file_included[i] = files[i].included;
    }
    const std::vector<FolderState> states = folder_states(state.tree, file_included);
    const std::vector<std::size_t> shown = visible_tree_rows(state.tree, collapsed);

    std::vector<std::shared_ptr<const FileEntryRow>> out;
    out.reserve(shown.size());
    for (const std::size_t i : shown) {
        const TreeRow& t = state.tree[i];
        auto& kept = state.tree_rows[i];
        // Only these fields move from round to round (the others follow from the
        // tree and the language, which reset the kept rows): an unchanged row is
        // taken as it is, without a copy or a comparison of its texts.
        int priority = -1;
        float progress = 0.0F;
        bool included = true;
        bool expanded = false;
        bool partial = false;
        if (t.file) {
            const auto& f = files[*t.file];
            const auto stored = priorities.find(std::int64_t(f.index));
            const std::int64_t p = !f.included ? 0 : stored != priorities.end() ? stored->second : 1;
            priority = p >= 0 && p <= 3 ? int(p) : 1;
            progress = f.progress;
            included = f.included;
        } else {
            expanded = !collapsed.contains(t.path);
            included = states[i].included;
            partial = states[i].partial;
        }
        if (!kept || kept->priority != priority || !(kept->progress == progress) || kept->included != included ||
            kept->expanded != expanded || kept->partial != partial) {
            FileEntryRow now = state.tree_base[i];
            if (t.file) {
                now.priority = priority;
                now.priority_text = priority_texts[std::size_t(priority)];
                now.progress = progress;
            }
            now.included = included;
            now.expanded = expanded;
            now.partial = partial;
            kept = std::make_shared<const FileEntryRow>(std::move(now));
        }
        out.push_back(kept);
    }
    return out;
}

DetailsResult compute_details(DetailsSnapshot snapshot, const DetailsRequest& request,
                              const std::shared_ptr<const i18n::Translations>& tr,
                              const core::geoip::GeoIpDatabase* geoip, DetailsState& state,
                              std::chrono::system_clock::time_point now) {
    DetailsResult out;
    out.shown = request.shown;
    out.info_hash = request.info_hash;
    out.generation = request.generation;
    out.tab = request.tab;
    if (!request.shown) {
        return out;
    }
    out.overview = overview_texts(snapshot.summary, *tr);
    if (!request.info_hash || !snapshot.summary) {
        // Nothing to show: every list empty, the bar without pieces.
        out.pieces.emplace();
        out.files.emplace();
        out.peers.emplace();
        if (!request.trackers_frozen) {
            out.trackers.emplace();
        }
        return out;
    }
    const std::string& hash = *request.info_hash;
    switch (request.tab) {
    case k_overview_tab:
        out.pieces.emplace(piece_bar_image(snapshot.pieces.have), piece_bar_image(snapshot.pieces.downloading));
        break;
    case k_files_tab: {
        static const std::unordered_set<std::string> none;
        out.files = compute_file_rows(hash, snapshot.files, snapshot.priorities,
                                      request.collapsed ? *request.collapsed : none, tr, state);
        break;
    }
    case k_peers_tab: {
        std::vector<PeerEntryRow> rows;
        rows.reserve(snapshot.peers.size());
        for (const auto& peer : snapshot.peers) {
            PeerEntryRow row = peer_entry_row(peer);
            if (geoip) {
                if (const auto country = core::geoip::lookup(*geoip, peer.addr)) {
                    row.country = q(country->name);
                    if (country->code) {
                        row.flag = flag_of(state, *country->code);
                    }
                }
            }
            rows.push_back(std::move(row));
        }
        out.peers = std::move(rows);
        break;
    }
    case k_trackers_tab:
        if (!request.trackers_frozen) {
            std::vector<TrackerEntryRow> rows;
            rows.reserve(snapshot.trackers.size());
            for (const auto& row : snapshot.trackers) {
                rows.push_back(tracker_entry_row(row, now, *tr));
            }
            out.trackers = std::move(rows);
            out.tiers = snapshot.tiers;
        }
        break;
    default:
        break;
    }
    return out;
}

}  // namespace ui
