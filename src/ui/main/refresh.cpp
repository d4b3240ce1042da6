// The refresh computation.
#include "ui/main/refresh.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "core/ui_text.hpp"
#include "core/version.hpp"

namespace ui {

namespace bs = bittorrent::session;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// a + b, at most the largest signed 64-bit value (the rate texts' range).
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    constexpr auto limit = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return a >= limit || b >= limit - a ? limit : a + b;
}

std::string host_and_port(const std::string& url) {
    std::string rest = url;
    if (const auto at = rest.rfind('@'); at != std::string::npos) {
        rest = rest.substr(at + 1);
    }
    constexpr std::string_view scheme = "socks5h://";
    if (rest.starts_with(scheme)) {
        rest = rest.substr(scheme.size());
    }
    return rest;
}

}  // namespace

void WaitingLinks::push(bs::event::TorrentAdded link) {
    const std::lock_guard held(m_lock);
    m_links.push_back(std::move(link));
}

std::vector<bs::event::TorrentAdded> WaitingLinks::take() {
    const std::lock_guard held(m_lock);
    return std::exchange(m_links, {});
}

bs::TorrentList share_rows(std::vector<bs::TorrentSummary> rows) {
    std::vector<bs::SharedTorrentSummary> shared;
    shared.reserve(rows.size());
    for (auto& row : rows) {
        shared.push_back(std::make_shared<const bs::TorrentSummary>(std::move(row)));
    }
    return std::make_shared<const std::vector<bs::SharedTorrentSummary>>(std::move(shared));
}

std::string base_title() { return fmt::format("Ferrowisp {} (build {})", core::version, core::build_stamp()); }

std::string added_banner(const i18n::Translations& tr, const std::vector<std::string>& added, std::size_t duplicates) {
    std::vector<std::string> sentences;
    if (added.size() == 1) {
        sentences.push_back(i18n::translate_with(tr, "torrent_added", {std::string_view(added.front())}));
    } else if (added.size() >= 2) {
        sentences.push_back(i18n::translate_with(tr, "torrents_added", {std::to_string(added.size())}));
    }
    if (duplicates > 0) {
        sentences.push_back(i18n::translate_with(tr, "torrents_duplicate", {std::to_string(duplicates)}));
    }
    std::string out;
    for (const auto& s : sentences) {
        if (!out.empty()) {
            out += " - ";
        }
        out += s;
    }
    return out;
}

namespace {

// The list part of a refresh: every row of the snapshot into the list's memory
// (counted for the tray's status and added up for the rates on the way), the
// filters, the sort, and the rows or the places that changed into `out`.
ListCounts refresh_list(const std::vector<bs::SharedTorrentSummary>& torrents, const RefreshRequest& request,
                        const i18n::Translations& tr, RefreshState& state, RefreshResult& out) {
    const std::uint64_t round = ++state.round;
    if (state.rows_language != request.translations) {
        state.rows_language = request.translations;
        for (auto& [hash, entry] : state.entries) {
            entry.row.reset();
        }
    }
    ListCounts counts;
    std::size_t& downloading = counts.downloading;
    std::size_t& seeding = counts.seeding;
    // The session's rates are what the rows show added up, over every torrent
    // before the filters: one source for the list, the status bar, the title,
    // the charts and the tray (the engine's own session figure is measured over
    // a longer window and lagged far behind the rows).
    std::uint64_t& down_total = counts.down_total;
    std::uint64_t& up_total = counts.up_total;
    std::vector<ListEntry*>& list = state.order;
    list.clear();
    list.reserve(torrents.size());
    // The service lists its torrents in queue order, which seldom changes: the
    // torrent at the same place last round is tried before the hash table.
    std::vector<ListEntry*>& last_order = state.service_order;
    std::vector<ListEntry*>& service_order = state.next_service_order;
    service_order.clear();
    service_order.reserve(torrents.size());
    bool in_service_order = true;
    std::size_t next_place = 0;
    for (std::size_t k = 0; k < torrents.size(); ++k) {
        const bs::SharedTorrentSummary& shared = torrents[k];
        const bs::TorrentSummary& s = *shared;
        if (s.state == bs::TorrentStatus::Downloading || s.state == bs::TorrentStatus::DownloadingMetadata) {
            ++downloading;
        } else if (s.state == bs::TorrentStatus::Uploading) {
            ++seeding;
        }
        down_total = saturating_add(down_total, s.download_rate);
        up_total = saturating_add(up_total, s.upload_rate);
        bool fresh = false;
        ListEntry* guess = k < last_order.size() ? last_order[k] : nullptr;
        if (!guess || (guess->summary != shared && guess->summary->info_hash != s.info_hash)) {
            auto [at, inserted] = state.entries.try_emplace(s.info_hash);
            guess = &at->second;
            fresh = inserted;
        }
        ListEntry& entry = *guess;
        service_order.push_back(&entry);
        if (entry.round == round) {
            continue;  // the service listed it twice; the first one counts
        }
        // Had the service moved the torrents of the last round against each
        // other, equal ones would change places: then everything is sorted afresh.
        if (!fresh && entry.round + 1 == round) {
            in_service_order = in_service_order && entry.service_index >= next_place;
            next_place = entry.service_index + 1;
        }
        // The same row as last time, or the same nonzero revision: its fields unread.
        const bool same_revision =
            !fresh &&
            (entry.summary == shared || (s.revision.value != 0 && s.revision.value == entry.summary->revision.value));
        if (!same_revision && (fresh || !(*entry.summary == s))) {
            // Its place in the list moves only with its sort key; the keys of its
            // name and label count as moved whenever the texts change.
            if (fresh || entry.summary->name != s.name || entry.summary->label != s.label ||
                (request.sort && sort_outcome(*request.sort, *entry.summary, entry.keys, s, entry.keys) != 0)) {
                entry.moved_round = round;
            }
            if (fresh || entry.summary->name != s.name) {
                entry.keys.name = case_key(s.name);
            }
            if (fresh || entry.summary->label != s.label) {
                entry.keys.label = case_key(s.label);
            }
            if (entry.row) {
                // Only the texts whose fields moved are formatted again; a row
                // whose texts all stayed (a field the list does not show moved)
                // stays at its address, so that nothing downstream sees a change.
                Row remade = remake_row(*entry.row, *entry.summary, s, tr);
                if (!(remade == *entry.row)) {
                    entry.row = std::make_shared<const Row>(std::move(remade));
                }
            }
            entry.summary = shared;
            entry.changed_round = round;
        } else if (!same_revision) {
            entry.summary = shared;  // the same fields, under the revision it came with now
        }
        entry.round = round;
        entry.service_index = list.size();
        list.push_back(&entry);
    }
    std::swap(last_order, service_order);
    const std::size_t listed = list.size();
    // The filters keep the order of what remains. A torrent whose summary stayed
    // keeps its outcome while the filters are the same objects.
    if (request.saved_filter != state.saved_filter || request.text_filter != state.text_filter) {
        state.saved_filter = request.saved_filter;
        state.text_filter = request.text_filter;
        ++state.filter_generation;
    }
    if (request.saved_filter || request.text_filter) {
        namespace fe = bittorrent::filter_expr;
        std::erase_if(list, [&](ListEntry* e) {
            if (e->filters_checked != state.filter_generation || e->changed_round == round) {
                e->passes_filters = (!request.saved_filter || fe::matches(*request.saved_filter, *e->summary)) &&
                                    (!request.text_filter || fe::matches(*request.text_filter, *e->summary));
                e->filters_checked = state.filter_generation;
            }
            return !e->passes_filters;
        });
    }
    if (request.label_filter) {
        std::erase_if(list, [&](const ListEntry* e) { return e->summary->label_id != request.label_filter; });
    }
    const bool filtered = list.size() != listed;
    if (filtered) {
        for (ListEntry* e : list) {
            e->shown_round = round;
        }
    }
    // Under the same order as last round, the torrents shown then and now whose
    // sort keys did not change keep their places among themselves: only the
    // others are sorted and merged in. Taken before the torrents that left are forgotten.
    std::vector<ListEntry*>& kept = state.kept;
    kept.clear();
    const bool same_order = request.sort && state.sorted_by == request.sort && in_service_order && list.size() >= 2;
    if (same_order) {
        kept.reserve(state.sorted.size());
        for (ListEntry* e : state.sorted) {
            if (e->round == round && e->moved_round != round && (!filtered || e->shown_round == round)) {
                kept.push_back(e);
            }
        }
    }
    if (state.entries.size() != listed) {
        std::erase_if(state.entries, [&](const auto& item) { return item.second.round != round; });
    }
    if (request.sort && list.size() >= 2) {
        const SortState sort = *request.sort;
        if (same_order) {
            // The stable order as one strict order: equal torrents by their place in the service's list.
            const auto before = [&](const ListEntry* a, const ListEntry* b) {
                const auto outcome = sort_outcome(sort, *a->summary, a->keys, *b->summary, b->keys);
                return outcome != 0 ? outcome < 0 : a->service_index < b->service_index;
            };
            std::vector<ListEntry*>& moved = state.moved;
            moved.clear();
            for (ListEntry* e : list) {
                if (e->moved_round == round || e->sorted_round + 1 != round) {
                    moved.push_back(e);
                }
            }
            std::sort(moved.begin(), moved.end(), before);
            // Each moved one goes in where a search of the kept ones puts it,
            // so a few moved torrents cost a few searches, not a comparison per row.
            list.clear();
            auto from = kept.begin();
            for (ListEntry* m : moved) {
                const auto at = std::upper_bound(from, kept.end(), m, before);
                list.insert(list.end(), from, at);
                list.push_back(m);
                from = at;
            }
            list.insert(list.end(), from, kept.end());
        } else {
            std::stable_sort(list.begin(), list.end(), [&](const ListEntry* a, const ListEntry* b) {
                return goes_before(sort, *a->summary, a->keys, *b->summary, b->keys);
            });
        }
    }
    state.sorted_by = request.sort;
    state.sorted.clear();
    if (request.sort) {
        state.sorted = list;
    }
    // Against the list the caller shows, when it is the last one: only the
    // places whose row is another; else every row.
    out.list = round;
    out.changes_only =
        request.shown_list != 0 && request.shown_list == state.published_list && list.size() == state.published.size();
    std::vector<std::shared_ptr<const Row>>& published = state.published;
    if (!out.changes_only) {
        out.rows.reserve(list.size());
        published.resize(list.size());
    }
    for (std::size_t place = 0; place < list.size(); ++place) {
        ListEntry* entry = list[place];
        if (!entry->row) {
            entry->row = std::make_shared<const Row>(make_row(*entry->summary, tr, false));
        }
        entry->sorted_round = round;
        if (!out.changes_only) {
            out.rows.push_back(entry->row);
            published[place] = entry->row;
        } else if (published[place] != entry->row) {
            published[place] = entry->row;
            out.changes.push_back({place, entry->row});
        }
    }
    state.published_list = round;
    return counts;
}

}  // namespace

RefreshResult compute_refresh(ServiceSnapshot snapshot, const RefreshRequest& request, const RefreshSettings& settings,
                              RefreshState& state) {
    RefreshResult out;
    const i18n::Translations& tr = *request.translations;

    // Events. A batch of adds reports in one round what was added, what was
    // in the list already and every failure, each failure on a line of its own:
    // one error must not hide the others or the sentences.
    std::vector<std::string> added;
    std::vector<std::string> added_hashes;
    std::size_t duplicates = 0;
    std::vector<std::string> errors;
    // Each torrent is told once: the banner showing still tells it, and one told
    // while its magnet link waited is not told again when its metadata comes.
    const auto told = [&](const std::string& hash) {
        return std::ranges::find(added_hashes, hash) != added_hashes.end() ||
               (request.now && *request.now < state.report.until &&
                std::ranges::find(state.report.added_hashes, hash) != state.report.added_hashes.end());
    };
    for (const auto& waiting : request.waiting_added) {
        if (!told(waiting.info_hash)) {
            state.told_waiting.try_emplace(waiting.info_hash, false);
            added.push_back(waiting.name);
            added_hashes.push_back(waiting.info_hash);
        }
    }
    for (const auto& event : snapshot.events) {
        if (const auto* a = std::get_if<bs::event::TorrentAdded>(&event)) {
            if (state.told_waiting.erase(a->info_hash) == 0 && !told(a->info_hash)) {
                added.push_back(a->name);
                added_hashes.push_back(a->info_hash);
            }
        } else if (std::holds_alternative<bs::event::TorrentsDuplicate>(event)) {
            ++duplicates;
        } else if (const auto* done = std::get_if<bs::event::DownloadComplete>(&event)) {
            if (settings.notify_download_complete) {
                out.completed.push_back(done->name);
            }
        } else if (const auto* error = std::get_if<bs::event::Error>(&event)) {
            std::string text = error->message.render(tr);
            if (std::find(errors.begin(), errors.end(), text) == errors.end()) {
                errors.push_back(std::move(text));
            }
        }
    }
    // Rounds one second apart see one batch's duplicates (known at once), its
    // failures and its adds (known when the engine has them) one after another:
    // while the banner still shows the last report, the new one is added to it.
    if (request.now && (!errors.empty() || (!request.quiet_adds && (!added.empty() || duplicates > 0)))) {
        auto& report = state.report;
        if (*request.now >= report.until) {
            report = {};
        }
        report.added.insert(report.added.end(), added.begin(), added.end());
        report.added_hashes.insert(report.added_hashes.end(), added_hashes.begin(), added_hashes.end());
        report.duplicates += duplicates;
        for (auto& error : errors) {
            if (std::find(report.errors.begin(), report.errors.end(), error) == report.errors.end()) {
                report.errors.push_back(std::move(error));
            }
        }
        report.until = *request.now + std::chrono::seconds(5);
        added = report.added;
        duplicates = report.duplicates;
        errors = report.errors;
    }
    if (!errors.empty()) {
        std::string text = request.quiet_adds ? std::string() : added_banner(tr, added, duplicates);
        for (const auto& error : errors) {
            if (!text.empty()) {
                text += '\n';
            }
            text += error;
        }
        out.banner = Banner{q(text), true};
    } else {
        if (!request.quiet_adds) {
            if (const std::string text = added_banner(tr, added, duplicates); !text.empty()) {
                out.banner = Banner{q(text), false};
            }
        } else if (!added.empty() || duplicates > 0) {
            state.quiet_ticks = 0;
        } else if (request.import_done && ++state.quiet_ticks >= 3) {
            // The count starts afresh for the next import.
            out.end_quiet_adds = true;
            state.quiet_ticks = 0;
        }
    }
    out.alt_speed_active = settings.alt_speed_active;

    // A snapshot of the very list of the last round (the service hands out its
    // last listing again while no row in it changed), under the same order,
    // filters and language and to a model that shows the last result, changes
    // nothing: no row is read, and the round's number stays.
    static const std::vector<bs::SharedTorrentSummary> no_rows;
    const bool same_list = snapshot.torrents && snapshot.torrents == state.listed &&
                           request.translations == state.rows_language && request.sort == state.sorted_by &&
                           request.saved_filter == state.saved_filter && request.text_filter == state.text_filter &&
                           request.label_filter == state.label_filter && request.shown_list != 0 &&
                           request.shown_list == state.published_list;
    if (same_list) {
        out.list = state.published_list;
        out.changes_only = true;
    } else {
        state.counts = refresh_list(snapshot.torrents ? *snapshot.torrents : no_rows, request, tr, state, out);
        state.listed = snapshot.torrents;
        state.label_filter = request.label_filter;
        for (auto it = state.told_waiting.begin(); it != state.told_waiting.end();) {
            auto& [hash, was_listed] = *it;
            if (state.entries.contains(hash)) {
                was_listed = true;
            } else if (was_listed) {
                it = state.told_waiting.erase(it);
                continue;
            }
            ++it;
        }
    }
    const std::size_t downloading = state.counts.downloading;
    const std::size_t seeding = state.counts.seeding;
    const std::uint64_t down_total = state.counts.down_total;
    const std::uint64_t up_total = state.counts.up_total;

    const auto down = std::int64_t(down_total);
    const auto up = std::int64_t(up_total);
    const std::string down_text = format_rate(std::uint64_t(down));
    const std::string up_text = format_rate(std::uint64_t(up));
    out.download_rate_text = q(down_text);
    out.upload_rate_text = q(up_text);
    out.window_title =
        q(settings.speed_in_title
              ? i18n::translate_with(tr, "title_speeds", {std::string_view(down_text), std::string_view(up_text)}) +
                    " " + base_title()
              : base_title());

    if (snapshot.stats.listen_port) {
        const bool open = snapshot.incoming_public_connections > 0;
        out.port_state = open ? 2 : 1;
        out.port_text = q(fmt::format("{}: {}\n{}", i18n::translate(tr, "port"), *snapshot.stats.listen_port,
                                      i18n::translate(tr, open ? "port_open" : "port_waiting")));
    } else {
        out.port_state = 0;
        out.port_text = q(i18n::translate(tr, "port_closed"));
    }
    out.proxy_active = settings.proxy.has_value();
    if (settings.proxy) {
        out.proxy_text = q(fmt::format("{}: {}", i18n::translate(tr, "proxy"), host_and_port(*settings.proxy)));
    }
    out.web_client_count = snapshot.web_viewers;
    if (snapshot.web_viewers > 0) {
        out.web_clients_text = q(fmt::format("{}: {}", i18n::translate(tr, "web_clients"), snapshot.web_viewers));
    }
    out.bind_interface_set = !settings.bind_interface.empty();
    if (out.bind_interface_set) {
        out.bind_interface_lost = !snapshot.interface_present;
        out.bind_interface_text = q(fmt::format(
            "{}: {}", i18n::translate(tr, snapshot.interface_present ? "bound_interface" : "bound_interface_lost"),
            settings.bind_interface));
    }

    state.history.push(down, up);
    const auto downs = state.history.downloads();
    const auto ups = state.history.uploads();
    out.download_chart_path = q(chart_path(downs));
    out.upload_chart_path = q(chart_path(ups));
    out.download_chart_tooltip = q(chart_caption("DL", down, downs));
    out.upload_chart_tooltip = q(chart_caption("UL", up, ups));

    out.tray_tooltip =
        q(fmt::format("{} {}, {} {} - DL: {}, UL: {}", downloading, i18n::translate(tr, "state_downloading"), seeding,
                      i18n::translate(tr, "state_uploading"), down_text, up_text));
    out.dht_nodes_text = snapshot.stats.dht_nodes ? QString::number(*snapshot.stats.dht_nodes) : QStringLiteral("-");
    return out;
}

}  // namespace ui
