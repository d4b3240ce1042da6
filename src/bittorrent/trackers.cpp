// Tracker lists and the trackers view.
#include "bittorrent/trackers.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "bittorrent/engine_lookup.hpp"
#include "core/detail/database_text.hpp"
#include "core/torrent_records.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/magnet.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace bittorrent::session {

namespace {

constexpr std::string_view k_log_target = "ferrowisp_gui::bittorrent::session";

// Entries match byte for byte: another letter case or a trailing slash makes a different tracker.
// Adding, editing and removing all compare through here, so a looser match would change all three
// at once.
bool same_entry(const std::string& a, std::string_view b) { return a == b; }

}  // namespace

// Takes the URL out of every tier before placing it, so it ends up in the list once. Adding b to
// tier 0 of [[a], [b]] gives [[a, b], []]: the emptied tier stays, which keeps the indices of the
// other tiers. A URL that is no tracker URL leaves the list untouched and gives false.
bool add_to_list(TrackerList& list, std::string_view url, std::size_t tier) {
    const std::string trimmed(core::detail::trim_whitespace(url));
    if (!core::configuration::is_tracker_url(trimmed)) {
        return false;
    }
    for (auto& t : list) {
        std::erase_if(t, [&](const std::string& u) { return same_entry(u, trimmed); });
    }
    // A tier past the end is not padded with empty ones: tier 7 of a two-tier list becomes a new
    // third tier, index 2.
    if (tier < list.size()) {
        list[tier].push_back(trimmed);
    } else {
        list.push_back({trimmed});
    }
    return true;
}

// The new URL is trimmed but old_url is compared as given, so it must be the entry's exact text.
// Each match is overwritten in place, which keeps its tier and position. False means that the new
// URL was refused or the old one was not found.
bool edit_in_list(TrackerList& list, std::string_view old_url, std::string_view new_url) {
    const std::string trimmed(core::detail::trim_whitespace(new_url));
    if (!core::configuration::is_tracker_url(trimmed)) {
        return false;
    }
    bool replaced = false;
    for (auto& t : list) {
        for (auto& u : t) {
            if (same_entry(u, old_url)) {
                u = trimmed;
                replaced = true;
            }
        }
    }
    return replaced;
}

void remove_from_list(TrackerList& list, std::string_view url) {
    for (auto& t : list) {
        std::erase_if(t, [&](const std::string& u) { return same_entry(u, url); });
    }
}

// Prefers the engine's tiers. When it has none for this hash, the handle's own trackers are given
// as a single tier; with neither, the list is empty rather than one holding an empty tier, so
// callers can test it with empty().
TrackerList live_trackers(const swarmkeep::session::Session& engine, const swarmkeep::TorrentHandle& torrent) {
    if (auto tiers = engine.tracker_tiers_of(torrent.info_hash()); !tiers.empty()) {
        return tiers;
    }
    const auto urls = torrent.trackers();  // std::set: already in ascending byte order
    if (urls.empty()) {
        return {};
    }
    return {std::vector<std::string>(urls.begin(), urls.end())};
}

// A failed read, a torrent without a magnet row and a link that does not parse all give an empty
// list. Otherwise the link's trackers form one tier in the link's order, without invalid URLs or
// repeats.
TrackerList magnet_trackers(const core::Configuration& config, std::string_view info_hash) {
    const auto row = core::database::get_torrent_magnet(config.database(), info_hash);
    if (!row || !*row) {
        return {};
    }
    const auto magnet = swarmkeep_bencode::parse_magnet((*row)->magnet_uri);
    if (!magnet) {
        return {};
    }
    std::vector<std::string> tier;
    for (const auto& url : magnet->trackers) {
        if (core::configuration::is_tracker_url(url) && std::find(tier.begin(), tier.end(), url) == tier.end()) {
            tier.push_back(url);
        }
    }
    // A tier left with nothing must not be wrapped: a list holding one empty tier is not itself
    // empty, and callers would take it for a found list.
    return tier.empty() ? TrackerList{} : TrackerList{std::move(tier)};
}

namespace {

// What a torrent without a stored list has: the engine's list, else its magnet link's.
TrackerList unstored_trackers(const TrackerContext& ctx, std::string_view info_hash) {
    if (ctx.engine) {
        if (auto t = find_in_engine(*ctx.engine, info_hash)) {
            return live_trackers(*ctx.engine, t);
        }
    }
    return magnet_trackers(ctx.config, info_hash);
}

// One change of the list, stored whole in one transaction (so that a crash
// leaves the old list or the new one, and no other change comes in between),
// then pushed to the engine. False when the edit changed nothing.
bool change_trackers(const TrackerContext& ctx, std::string_view info_hash,
                     const std::function<bool(TrackerList&)>& edit) {
    // Kept apart from the transaction's own result, which can also be a failure; this one records
    // only what the edit said of the list it was given.
    bool edited = false;
    // The fallback list is an argument, so the engine or magnet lookup is done before
    // edit_trackers is entered, even for a torrent that has a stored list. The edit's answer is
    // passed on to tell whether it changed anything.
    const auto changed = core::database::edit_trackers(ctx.config.database(), info_hash,
                                                       unstored_trackers(ctx, info_hash), [&](TrackerList& list) {
                                                           edited = edit(list);
                                                           return edited;
                                                       });
    if (!changed) {
        // The push still goes ahead from whatever the database now holds.
        swarmkeep::log::debug(k_log_target, "{} storing trackers failed", info_hash);
    } else if (!*changed) {
        // Nothing changed, so the engine is not asked to take the list again. When the push is
        // push_trackers, that spares the torrent a re-add.
        return false;
    }
    if (ctx.update_trackers) {
        ctx.update_trackers(info_hash);
    }
    return edited;
}

// True when at least one URL would be accepted. add_trackers asks this first, so that a batch with
// nothing usable never opens a transaction.
bool any_tracker_url(const std::vector<std::string>& urls) {
    return std::ranges::any_of(urls, [](const std::string& u) {
        return core::configuration::is_tracker_url(core::detail::trim_whitespace(u));
    });
}

}  // namespace

// The stored list wins over what the engine holds. An empty stored list counts as none, and the
// engine's or the magnet link's list is shown instead.
TrackerList trackers(const TrackerContext& ctx, std::string_view info_hash) {
    auto stored = core::configuration::trackers_of(ctx.config, info_hash);
    if (!stored.empty()) {
        return stored;
    }
    return unstored_trackers(ctx, info_hash);
}

// The answer depends on the URL alone: a valid one gives true whatever change_trackers returns.
// The check repeats the one in add_to_list so that a bad URL is refused before the database is
// touched.
bool add_tracker(const TrackerContext& ctx, std::string_view info_hash, std::string_view url, std::size_t tier) {
    if (!core::configuration::is_tracker_url(core::detail::trim_whitespace(url))) {
        return false;
    }
    (void)change_trackers(ctx, info_hash, [&](TrackerList& list) { return add_to_list(list, url, tier); });
    return true;
}

// Gives false only when no URL of the batch is valid. Otherwise the valid ones are added, the
// others are skipped by add_to_list, and the whole batch is one stored change with one push.
bool add_trackers(const TrackerContext& ctx, std::string_view info_hash, const std::vector<std::string>& urls) {
    if (!any_tracker_url(urls)) {
        return false;
    }
    (void)change_trackers(ctx, info_hash, [&](TrackerList& list) {
        bool added = false;
        for (const auto& url : urls) {
            // The tier passed is the current length, so each URL gets a tier of its own at the
            // end: two new URLs on a two-tier list become tiers 2 and 3. add_to_list stands left
            // of the || because, the other way round, the first success would skip the remaining
            // URLs.
            added = add_to_list(list, url, list.size()) || added;
        }
        return added;
    });
    return true;
}

// Unlike add_tracker, this passes on the result of change_trackers, so a valid new URL still gives
// false when old_url is not in the list.
bool edit_tracker(const TrackerContext& ctx, std::string_view info_hash, std::string_view old_url,
                  std::string_view new_url) {
    if (!core::configuration::is_tracker_url(core::detail::trim_whitespace(new_url))) {
        return false;
    }
    return change_trackers(ctx, info_hash, [&](TrackerList& list) { return edit_in_list(list, old_url, new_url); });
}

void remove_tracker(const TrackerContext& ctx, std::string_view info_hash, std::string_view url) {
    remove_trackers(ctx, info_hash, {std::string(url)});
}

void remove_trackers(const TrackerContext& ctx, std::string_view info_hash, const std::vector<std::string>& urls) {
    (void)change_trackers(ctx, info_hash, [&](TrackerList& list) {
        for (const auto& url : urls) {
            remove_from_list(list, url);
        }
        // Stored and pushed as before, also when none of them was listed.
        return true;
    });
}

// --- Passkeys ---

namespace {

constexpr std::string_view k_redacted = "REDACTED";
constexpr std::array<std::string_view, 6> k_secret_params = {"passkey", "authkey", "pk", "key", "token", "secret"};

// The sizes are compared first because this form of std::equal reads as many characters of b as a
// has. The casts are needed since std::tolower is undefined for negative char values.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Tells a passkey in a path from an ordinary word: at least 16 characters, letters and digits
// only, with at least one digit. "0123456789abcdef" qualifies; "announce" is too short, and
// sixteen letters without a digit do not count.
bool looks_like_key_segment(std::string_view seg) {
    if (seg.size() < 16) {
        return false;
    }
    bool digit = false;
    for (char c : seg) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u)) {
            return false;
        }
        digit = digit || std::isdigit(u);
    }
    return digit;
}

// Replaces the values of parameters listed in k_secret_params and copies the rest, keeping the
// order, the separators and the spelling of the names. "PK=abc&left=0" becomes
// "PK=REDACTED&left=0". The whole name must match, so "pkg=1" stays, as does a name without "=".
std::string redact_query(std::string_view query) {
    std::string out;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find_first_of("&;", start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const auto pair = query.substr(start, end - start);
        const auto eq = pair.find('=');
        const auto name = pair.substr(0, eq);
        const bool secret =
            eq != std::string_view::npos && std::any_of(k_secret_params.begin(), k_secret_params.end(),
                                                        [&](std::string_view s) { return ascii_iequal(s, name); });
        if (secret) {
            out.append(name).append("=").append(k_redacted);
        } else {
            out.append(pair);
        }
        if (end < query.size()) {
            out.push_back(query[end]);
        }
        // For the last pair end is query.size(), so start becomes one more than the size and the
        // loop ends.
        start = end + 1;
    }
    return out;
}

}  // namespace

// Copies everything up to the path as it is, then redacts path segments and query values
// separately. "/0123456789abcdef/announce?pk=1" becomes "/REDACTED/announce?pk=REDACTED". A URL
// with no path, query or fragment comes back unchanged, and a fragment is copied as it stands.
// redact_passkeys relies on the part before the path keeping its length.
std::string redact_tracker_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const auto path_start = url.find_first_of("/?#", host_start);
    if (path_start == std::string_view::npos) {
        return std::string(url);
    }
    std::string out(url.substr(0, path_start));
    // The fragment is cut off before the "?" is looked for, since a "?" after "#" belongs to the
    // fragment and does not start a query.
    const auto frag = url.find('#', path_start);
    const auto rest =
        url.substr(path_start, frag == std::string_view::npos ? std::string_view::npos : frag - path_start);
    const auto q = rest.find('?');
    const auto path = rest.substr(0, q);
    std::size_t i = 0;
    // The path is empty when "?" or "#" follows the host directly, and the loop is then skipped.
    // For "/a/b" i goes 0, 2, 4: each round writes one slash and one segment, so empty segments
    // and a final slash survive.
    while (i < path.size()) {
        // path[i] is '/'
        auto next = path.find('/', i + 1);
        if (next == std::string_view::npos) {
            next = path.size();
        }
        const auto seg = path.substr(i + 1, next - i - 1);
        out.push_back('/');
        out.append(looks_like_key_segment(seg) ? k_redacted : seg);
        i = next;
    }
    if (q != std::string_view::npos) {
        out.push_back('?');
        out.append(redact_query(rest.substr(q + 1)));
    }
    if (frag != std::string_view::npos) {
        out.append(url.substr(frag));
    }
    return out;
}

std::string redact_passkeys(std::string_view text, std::string_view url) {
    // Every URL-like run (scheme "://" up to white space or a quote) is redacted; the
    // tracker's own URL is among them wherever the message quotes it.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto mark = text.find("://", pos);
        if (mark == std::string_view::npos) {
            break;
        }
        std::size_t begin = mark;
        // Walks back over the characters a scheme may have. The bound is pos, not 0, so that text
        // already copied to the output is not taken a second time.
        while (begin > pos && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '+' ||
                               text[begin - 1] == '-' || text[begin - 1] == '.')) {
            --begin;
        }
        std::size_t end = mark + 3;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
               text[end] != '\'' && text[end] != '>' && text[end] != ')') {
            ++end;
        }
        // Punctuation that closes a sentence or a chain link is not part of the URL.
        while (end > mark + 3 && std::string_view(":,;.").find(text[end - 1]) != std::string_view::npos) {
            --end;
        }
        out.append(text.substr(pos, begin - pos));
        out.append(redact_tracker_url(text.substr(begin, end - begin)));
        pos = end;
    }
    out.append(text.substr(std::min(pos, text.size())));
    // A message may also hold the URL's path without its scheme (an HTTP request line).
    const auto redacted = redact_tracker_url(url);
    // When redaction leaves the tracker's URL as it was, there is no path or query text to look
    // for, and the second search is skipped.
    if (redacted != url) {
        const auto host_end =
            url.find_first_of("/?#", url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3);
        if (host_end != std::string_view::npos) {
            const std::string raw_tail(url.substr(host_end));
            // The same offset serves both strings because redact_tracker_url leaves the part
            // before host_end unchanged.
            const std::string red_tail(std::string_view(redacted).substr(host_end));
            // The search resumes behind the inserted text, so a replacement is never searched
            // again and the loop ends even if the redacted tail contained the raw one.
            for (auto at = out.find(raw_tail); at != std::string::npos; at = out.find(raw_tail, at + red_tail.size())) {
                out.replace(at, raw_tail.size(), red_tail);
            }
        }
    }
    return out;
}

// --- Rows ---

TrackerRow tracker_row(std::string_view url, bool paused, const i18n::Translations& tr,
                       const std::optional<swarmkeep_tracker_comms::TrackerStatus>& status) {
    TrackerRow row;
    row.kind = TrackerRowKind::Tracker;
    row.label = std::string(url);
    row.fails = status ? status->failures : 0;
    // Returns before the counts and the next announce are filled in, so a paused row shows only
    // its label, its failures and the paused text, even if the engine still holds an older status.
    if (paused) {
        row.status = i18n::translate(tr, "tracker_paused");
        return row;
    }
    // The exact message "Working" is swapped for the translated text. Other non-empty messages are
    // shown untranslated but redacted, as they may quote the announce URL. No status and an empty
    // message both read as updating.
    if (status && status->message == "Working") {
        row.status = i18n::translate(tr, "tracker_working");
    } else if (status && !status->message.empty()) {
        row.status = redact_passkeys(status->message, url);
    } else {
        row.status = i18n::translate(tr, "tracker_updating");
    }
    if (status) {
        row.seeders = status->seeders;
        row.leechers = status->leechers;
        row.next_announce = status->next_announce;
    }
    return row;
}

namespace {

// The pair is (live peers, seeds among them), as tracker_rows builds it. {10, 3} gives 3 seeders
// and 7 leechers. The counts are unsigned, so {2, 3} is held at 0 leechers instead of wrapping
// round to a huge number.
TrackerRow source_row(std::string label, std::string status,
                      const std::optional<std::pair<std::uint32_t, std::uint32_t>>& counts) {
    TrackerRow row;
    row.kind = TrackerRowKind::Source;
    row.label = std::move(label);
    row.status = std::move(status);
    if (counts) {
        row.seeders = counts->second;
        row.leechers = counts->first > counts->second ? counts->first - counts->second : 0;
    }
    return row;
}

TrackerRow heading(std::string label) {
    TrackerRow row;
    row.kind = TrackerRowKind::Tier;
    row.label = std::move(label);
    return row;
}

// The pointer is into the caller's vector and must not outlive it; build_tracker_rows copies the
// status at once. Null means that the engine reported nothing for this URL.
const swarmkeep_tracker_comms::TrackerStatus* status_of(
    const std::vector<std::pair<std::string, swarmkeep_tracker_comms::TrackerStatus>>& statuses, std::string_view url) {
    for (const auto& [u, s] : statuses) {
        if (u == url) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace

// Builds the rows from the gathered inputs alone, without asking the engine, in a fixed order:
// DHT, LSD, PeX, the tiers, then v2 trackers if there are any. Being paused takes precedence over
// the enabled and disabled texts.
std::vector<TrackerRow> build_tracker_rows(const TrackerViewInputs& in, const i18n::Translations& tr) {
    std::vector<TrackerRow> rows;
    const auto paused_text = [&] { return i18n::translate(tr, "tracker_paused"); };
    if (in.paused) {
        // A paused torrent has no connected peers to count.
        rows.push_back(source_row("DHT", paused_text(), std::nullopt));
    } else if (in.dht_nodes) {
        rows.push_back(source_row(
            "DHT", i18n::translate_with(tr, "tracker_dht_working", {std::to_string(*in.dht_nodes)}), in.dht_counts));
    } else {
        rows.push_back(source_row("DHT", i18n::translate(tr, "tracker_disabled"), in.dht_counts));
    }
    const auto flag_row = [&](std::string label, bool enabled,
                              const std::optional<std::pair<std::uint32_t, std::uint32_t>>& counts) {
        rows.push_back(source_row(std::move(label),
                                  in.paused ? paused_text()
                                  : enabled ? i18n::translate(tr, "tracker_enabled")
                                            : i18n::translate(tr, "tracker_disabled"),
                                  in.paused ? std::nullopt : counts));
    };
    flag_row("LSD", in.lsd_enabled, in.lsd_counts);
    flag_row("PeX", in.pex_enabled, in.pex_counts);
    // Tiers are numbered from 0, and an empty tier still gets its heading, so the numbers shown
    // are the indices that add_tracker takes.
    for (std::size_t i = 0; i < in.tiers.size(); ++i) {
        rows.push_back(heading("Tier #" + std::to_string(i)));
        for (const auto& url : in.tiers[i]) {
            const auto* s = status_of(in.statuses, url);
            rows.push_back(tracker_row(url, in.paused, tr, s ? std::optional(*s) : std::nullopt));
        }
    }
    if (!in.v2_statuses.empty()) {
        rows.push_back(heading("BitTorrent v2"));
        // A copy, because the inputs are const; sorting by URL keeps the rows from depending on
        // the order the statuses arrived in.
        auto sorted = in.v2_statuses;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [url, s] : sorted) {
            rows.push_back(tracker_row(url, in.paused, tr, s));
        }
    }
    if (in.queued) {
        // Held back by the queue: its rows must not read as paused by the user.
        const std::string paused = paused_text();
        const std::string queued = i18n::translate(tr, "state_queued");
        // Paused rows are found by their translated text, so this has to run after all rows are
        // built and must use the same translation.
        for (auto& row : rows) {
            if (row.status == paused) {
                row.status = queued;
            }
        }
    }
    return rows;
}

std::vector<TrackerRow> tracker_rows(const core::Configuration& config, const swarmkeep::session::Session& engine,
                                     std::string_view info_hash, const i18n::Translations& tr, bool queued,
                                     bool waiting_paused) {
    const auto torrent = find_in_engine(engine, info_hash);
    // The stored tiers are the user's; the engine's own session file keeps its
    // trackers as one flat list, so after a restart it knows no tiers. They also
    // stand while a re-add (a tracker edit's) has the torrent out of the engine.
    auto stored = core::configuration::trackers_of(config, info_hash);
    // A torrent known neither to the engine nor by a stored list may still have its magnet link.
    // If that gives nothing either, there are no rows at all, not even those for DHT, LSD and PeX.
    if (!torrent && stored.empty()) {
        stored = magnet_trackers(config, info_hash);
    }
    if (!torrent && stored.empty()) {
        return {};
    }
    TrackerViewInputs in;
    // While the torrent is out of the engine there is no handle to ask, so the caller's
    // waiting_paused decides.
    in.paused = torrent ? torrent.is_paused() : waiting_paused;
    // Queued counts only for a paused torrent; a running one keeps its normal texts even if the
    // caller passes queued as true.
    in.queued = in.paused && queued;
    if (const auto nodes = engine.dht_node_count()) {
        in.dht_nodes = *nodes;
    }
    in.lsd_enabled = core::settings::libtorrent::enable_lsd.get(config);
    in.pex_enabled = core::settings::libtorrent::enable_pex.get(config);
    if (torrent && torrent.metadata()) {
        using swarmkeep::PeerSource;
        for (const auto& c : torrent.peer_counts_by_source()) {
            const std::pair<std::uint32_t, std::uint32_t> counts{c.live, c.seeds};
            if (c.source == PeerSource::Dht) {
                in.dht_counts = counts;
            } else if (c.source == PeerSource::Lsd) {
                in.lsd_counts = counts;
            } else if (c.source == PeerSource::Pex) {
                in.pex_counts = counts;
            }
        }
    }
    // An empty stored list here implies a valid torrent, because the return above has dealt with
    // the case where both are missing. live_trackers can therefore use the handle.
    in.tiers = stored.empty() ? live_trackers(engine, torrent) : std::move(stored);
    if (torrent) {
        in.statuses = engine.tracker_statuses(torrent.info_hash());
    }
    return build_tracker_rows(in, tr);
}

}  // namespace bittorrent::session

#include "swarmkeep/session/readd.hpp"

namespace bittorrent::session {

// Re-adds the torrent so that the engine takes up the stored tiers. The parameters are taken by
// value because the coroutine uses them after it suspends; the shared pointer also keeps the
// engine alive until the re-add is done. A null engine, an unknown torrent or one without metadata
// ends it with nothing done.
boost::asio::awaitable<void> push_trackers(core::Configuration config,
                                           std::shared_ptr<swarmkeep::session::Session> engine, std::string info_hash,
                                           ReportError report) {
    auto torrent = engine ? find_in_engine(*engine, info_hash) : swarmkeep::TorrentHandle{};
    if (!torrent || !torrent.metadata()) {
        co_return;
    }
    // The folder, the paused state and the file selection are read from the handle now, since it
    // is moved into readd_torrent below and the torrent must come back as it was.
    swarmkeep::session::ReaddRequest request;
    request.output_folder = torrent.output_folder();
    request.paused = torrent.is_paused();
    // A paused torrent checks its data on the way back, so its pieces stay known.
    request.check_when_paused = true;
    request.only_files = torrent.only_files();
    request.tracker_tiers = core::configuration::trackers_of(config, info_hash);
    request.operation = "trackers";
    auto done = co_await engine->readd_torrent(std::move(torrent), std::move(request));
    if (!done && report) {
        // A failure at the snapshot step is not reported. The other two have separate messages, so
        // the user can tell a torrent that could not be taken out from one that could not be put
        // back.
        switch (done.error().step) {
        case swarmkeep::session::ReaddStep::snapshot:
            break;
        case swarmkeep::session::ReaddStep::remove:
            report("error_update_trackers_failed", {done.error().error.chain()});
            break;
        case swarmkeep::session::ReaddStep::add:
            report("error_readd_failed", {done.error().error.chain()});
            break;
        }
    }
}

}  // namespace bittorrent::session
