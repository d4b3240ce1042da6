// Rows of the torrent list, the sort order and the chart outlines, against the
// values the window's design fixes.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <limits>

#include "ui/main/charts.hpp"
#include "ui/main/refresh.hpp"
#include "ui/main/row.hpp"
#include "ui/main/sort.hpp"

namespace {

namespace bs = bittorrent::session;
using namespace std::chrono_literals;

bs::TorrentSummary torrent(std::string name, std::string hash) {
    bs::TorrentSummary s;
    s.name = std::move(name);
    s.info_hash = std::move(hash);
    s.state = bs::TorrentStatus::Downloading;
    return s;
}

const i18n::Translations& english() {
    static const auto tr = i18n::load_translations({}, "en-US");
    return tr;
}

struct EtaCase {
    const char* name;
    std::optional<std::uint64_t> seconds;
    const char* text;
};
class EtaText : public testing::TestWithParam<EtaCase> {};
TEST_P(EtaText, ReadsAsTheListShowsIt) { EXPECT_EQ(ui::format_eta(GetParam().seconds), GetParam().text); }
INSTANTIATE_TEST_SUITE_P(Cases, EtaText,
                         testing::Values(EtaCase{"none", std::nullopt, "-"}, EtaCase{"zero", 0, "-"},
                                         EtaCase{"seconds", 42, "42s"}, EtaCase{"one_minute", 60, "1m 0s"},
                                         EtaCase{"minutes", 125, "2m 5s"}, EtaCase{"one_hour", 3600, "1h 0m"},
                                         EtaCase{"hours", 3725, "1h 2m"}),
                         [](const auto& p) { return std::string(p.param.name); });

// Waiting for a slot is its own state: "Queued", not "Paused" or "Completed",
// and nothing moves, so the live columns show dashes.
TEST(Row, QueuedTorrentsSayQueuedAndShowDashes) {
    for (const auto state : {bs::TorrentStatus::DownloadingQueued, bs::TorrentStatus::UploadingQueued}) {
        auto s = torrent("Ubuntu", "a");
        s.state = state;
        s.download_rate = 5000;
        const auto row = ui::make_row(s, english(), false);
        EXPECT_EQ(row.status, "Queued");
        EXPECT_EQ(row.down_speed, "-");
        EXPECT_EQ(row.eta, "-");
    }
}

TEST(Row, PausedTorrentsShowDashesButTheirRatio) {
    auto s = torrent("Ubuntu", "a");
    s.state = bs::TorrentStatus::UploadingPaused;
    s.ratio = 0.5F;
    s.download_rate = 5000;
    s.availability = 2;
    const auto row = ui::make_row(s, english(), false);
    EXPECT_EQ(row.eta, "-");
    EXPECT_EQ(row.down_speed, "-");
    EXPECT_EQ(row.up_speed, "-");
    EXPECT_EQ(row.availability, "-");
    EXPECT_EQ(row.peers, "-");
    EXPECT_EQ(row.seeds, "-");
    EXPECT_EQ(row.ratio, "0.50");
    EXPECT_EQ(row.status, "Completed");
}

TEST(Row, LiveTorrentFieldsAreFormatted) {
    auto s = torrent("Debian", "b");
    s.queue_position = 0;
    s.size = 1048575;
    s.remaining = 1023;
    s.download_rate = 1023;
    s.upload_rate = 1536;
    s.availability = 0;
    s.peers = 3;
    s.peers_total = 40;
    s.seeds = 1;
    s.seeds_total = 12;
    s.eta = 3725s;
    const auto row = ui::make_row(s, english(), true);
    EXPECT_EQ(row.queue_position, "1");
    EXPECT_EQ(row.size, "1024.00 KB");
    EXPECT_EQ(row.remaining, "1023 bytes");
    EXPECT_EQ(row.down_speed, "-");
    EXPECT_EQ(row.up_speed, "1.50 KB/s");
    EXPECT_EQ(row.availability, "-");
    EXPECT_EQ(row.peers, "3 (40)");
    EXPECT_EQ(row.seeds, "1 (12)");
    EXPECT_EQ(row.eta, "1h 2m");
    EXPECT_EQ(row.completed_on, "-");
    EXPECT_EQ(row.status, "Downloading");
    EXPECT_TRUE(row.selected);
}

TEST(Row, ErrorStateCarriesTheErrorText) {
    auto s = torrent("Broken", "c");
    s.state = bs::TorrentStatus::Error;
    s.error = "disk full";
    EXPECT_EQ(ui::make_row(s, english(), false).status, "Error: disk full");
}

TEST(Row, NotANumberProgressAlwaysDiffers) {
    auto s = torrent("x", "d");
    s.progress = std::numeric_limits<float>::quiet_NaN();
    const auto row = ui::make_row(s, english(), false);
    EXPECT_FALSE(row == row);
}

// --- rows made again from the last one

struct RemakeCase {
    const char* name;
    void (*change)(bs::TorrentSummary&);
};

bs::TorrentSummary live_torrent() {
    auto s = torrent("Debian", "e");
    s.label = "iso";
    s.queue_position = 3;
    s.size = 5'000'000;
    s.remaining = 2'000'000;
    s.progress = 0.6F;
    s.download_rate = 50'000;
    s.upload_rate = 2048;
    s.availability = 1.5F;
    s.peers = 2;
    s.peers_total = 9;
    s.seeds = 1;
    s.seeds_total = 4;
    s.ratio = 0.25F;
    s.eta = 40s;
    s.added_on.instant = std::chrono::sys_seconds(1'700'000'000s);
    return s;
}

class RemakeRow : public testing::TestWithParam<RemakeCase> {};

// Whatever moved, the row made from the last one reads as a row made afresh.
TEST_P(RemakeRow, EqualsARowMadeAfresh) {
    const auto before = live_torrent();
    auto now = before;
    GetParam().change(now);
    const auto old = ui::make_row(before, english(), true);
    const auto remade = ui::remake_row(old, before, now, english());
    auto remade_texts = remade;
    auto fresh = ui::make_row(now, english(), true);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(remade.progress), std::bit_cast<std::uint32_t>(fresh.progress));
    // The progress as bits above; the rest by value (a progress that is not a number never compares equal).
    remade_texts.progress = fresh.progress = 0;
    EXPECT_TRUE(remade_texts == fresh);
    EXPECT_EQ(remade.status, fresh.status);
    EXPECT_EQ(remade.eta, fresh.eta);
    EXPECT_EQ(remade.down_speed, fresh.down_speed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemakeRow,
    testing::Values(RemakeCase{"rates", [](bs::TorrentSummary& s) { s.download_rate = 900'000, s.upload_rate = 10; }},
                    RemakeCase{"no_time_left", [](bs::TorrentSummary& s) { s.eta.reset(); }},
                    RemakeCase{"paused", [](bs::TorrentSummary& s) { s.state = bs::TorrentStatus::DownloadingPaused; }},
                    RemakeCase{"finished",
                               [](bs::TorrentSummary& s) {
                                   s.state = bs::TorrentStatus::Uploading;
                                   s.remaining = 0;
                                   s.progress = 1;
                                   s.completed_on = bs::LocalDateTime{std::chrono::sys_seconds(1'700'086'400s), 3600s};
                               }},
                    RemakeCase{"failed",
                               [](bs::TorrentSummary& s) {
                                   s.state = bs::TorrentStatus::Error;
                                   s.error = "disk full";
                               }},
                    RemakeCase{"renamed_and_relabelled",
                               [](bs::TorrentSummary& s) {
                                   s.name = "Debian 13";
                                   s.label.clear();
                               }},
                    RemakeCase{"moved_in_the_queue", [](bs::TorrentSummary& s) { s.queue_position = 0; }},
                    RemakeCase{"swarm",
                               [](bs::TorrentSummary& s) {
                                   s.peers = 7, s.seeds_total = 5, s.availability = -1, s.ratio = 2;
                               }},
                    RemakeCase{"progress_not_a_number",
                               [](bs::TorrentSummary& s) { s.progress = std::numeric_limits<float>::quiet_NaN(); }},
                    RemakeCase{"other_time_zone", [](bs::TorrentSummary& s) { s.added_on.utc_offset = -7200s; }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RemakeRow, ErrorTextOfAFailedTorrentShowsWhenItChanges) {
    auto before = live_torrent();
    before.state = bs::TorrentStatus::Error;
    before.error = "disk full";
    auto now = before;
    now.error = "permission denied";
    const auto remade = ui::remake_row(ui::make_row(before, english(), false), before, now, english());
    EXPECT_EQ(remade.status, "Error: permission denied");
}

TEST(RemakeRow, AResumedTorrentShowsItsRatesAgain) {
    auto before = live_torrent();
    before.state = bs::TorrentStatus::DownloadingPaused;
    const auto now = live_torrent();
    const auto remade = ui::remake_row(ui::make_row(before, english(), false), before, now, english());
    EXPECT_EQ(remade.down_speed, "48.83 KB/s");
    EXPECT_EQ(remade.peers, "2 (9)");
    EXPECT_EQ(remade.eta, "40s");
}

// The texts that did not move are the old row's, not copies.
TEST(RemakeRow, SharesTheTextsThatDidNotMove) {
    const auto before = live_torrent();
    auto now = before;
    now.download_rate = 70'000;
    const auto old = ui::make_row(before, english(), false);
    const auto remade = ui::remake_row(old, before, now, english());
    EXPECT_TRUE(remade.name.isSharedWith(old.name));
    EXPECT_TRUE(remade.added_on.isSharedWith(old.added_on));
    EXPECT_TRUE(remade.up_speed.isSharedWith(old.up_speed));
    EXPECT_FALSE(remade.down_speed.isSharedWith(old.down_speed));
}

// --- sort order

struct SortCase {
    const char* name;
    std::size_t column;
    bool ascending;
    std::vector<bs::TorrentSummary> list;
    std::vector<std::string> order;  // info hashes after the sort
};

bs::TorrentSummary with(std::string name, std::string hash, auto&& change) {
    auto s = torrent(std::move(name), std::move(hash));
    change(s);
    return s;
}

std::vector<SortCase> sort_cases() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const auto ratio = [](float r) { return [r](bs::TorrentSummary& s) { s.ratio = r; }; };
    const auto size = [](std::uint64_t v) { return [v](bs::TorrentSummary& s) { s.size = v; }; };
    const auto eta = [](std::optional<std::chrono::nanoseconds> e) {
        return [e](bs::TorrentSummary& s) { s.eta = e; };
    };
    const auto status = [](bs::TorrentStatus st) { return [st](bs::TorrentSummary& s) { s.state = st; }; };
    const auto completed = [](std::optional<int> at) {
        return [at](bs::TorrentSummary& s) {
            if (at) {
                s.completed_on = bs::LocalDateTime{std::chrono::sys_seconds(std::chrono::seconds(*at))};
            }
        };
    };
    const auto label = [](std::string l) { return [l](bs::TorrentSummary& s) { s.label = l; }; };
    const auto none = [](bs::TorrentSummary&) {};
    const auto field = [](auto member, auto value) {
        return [member, value](bs::TorrentSummary& s) { s.*member = value; };
    };
    const auto added = [](int at) {
        return [at](bs::TorrentSummary& s) {
            s.added_on = bs::LocalDateTime{std::chrono::sys_seconds(std::chrono::seconds(at))};
        };
    };
    return {
        {"name_digits_as_characters", 0, true, {with("a9", "1", none), with("a10", "2", none)}, {"2", "1"}},
        {"name_case_ties_keep_order", 0, true, {with("abc", "1", none), with("ABC", "2", none)}, {"1", "2"}},
        {"name_accented_after_ascii", 0, true, {with("Été", "1", none), with("zebra", "2", none)}, {"2", "1"}},
        {"ratio_total_order",
         10,
         true,
         {with("a", "nan", ratio(nan)), with("b", "inf", ratio(inf)), with("c", "pos0", ratio(0.0F)),
          with("d", "neg0", ratio(-0.0F)), with("e", "negnan", ratio(-nan)), with("f", "one", ratio(1))},
         {"negnan", "neg0", "pos0", "one", "inf", "nan"}},
        {"equal_size_ties_by_name_descending",
         2,
         false,
         {with("apple", "1", size(10)), with("cherry", "2", size(10)), with("banana", "3", size(5))},
         {"2", "1", "3"}},
        {"eta_absent_last_ascending",
         6,
         true,
         {with("b", "none_b", eta(std::nullopt)), with("x", "long", eta(100s)), with("a", "none_a", eta(std::nullopt)),
          with("y", "short", eta(10s))},
         {"short", "long", "none_a", "none_b"}},
        {"eta_absent_first_descending",
         6,
         false,
         {with("b", "none_b", eta(std::nullopt)), with("x", "long", eta(100s)), with("a", "none_a", eta(std::nullopt)),
          with("y", "short", eta(10s))},
         {"none_b", "none_a", "long", "short"}},
        {"completed_absent_first_ascending",
         14,
         true,
         {with("b", "late", completed(200)), with("z", "never", completed(std::nullopt)),
          with("a", "early", completed(100))},
         {"never", "early", "late"}},
        {"status_by_fixed_names",
         4,
         true,
         {with("a", "seed_paused", status(bs::TorrentStatus::UploadingPaused)),
          with("b", "error", status(bs::TorrentStatus::Error)),
          with("c", "checking", status(bs::TorrentStatus::CheckingFiles)),
          with("d", "dl_paused", status(bs::TorrentStatus::DownloadingPaused)),
          with("e", "unknown", status(bs::TorrentStatus::Unknown)),
          with("f", "seed_queued", status(bs::TorrentStatus::UploadingQueued)),
          with("0", "dl_queued", status(bs::TorrentStatus::DownloadingQueued))},
         {"checking", "dl_paused", "dl_queued", "error", "unknown", "seed_paused", "seed_queued"}},
        {"empty_label_first",
         15,
         true,
         {with("a", "tagged", label("Linux")), with("b", "plain", label(""))},
         {"plain", "tagged"}},
        {"column_beyond_orders_by_name", 16, true, {with("b", "1", none), with("a", "2", none)}, {"2", "1"}},
        {"queue_position_not_the_shown_text",
         1,
         true,
         {with("a", "tenth", field(&bs::TorrentSummary::queue_position, 9)),
          with("b", "second", field(&bs::TorrentSummary::queue_position, 1))},
         {"second", "tenth"}},
        {"remaining_descending",
         3,
         false,
         {with("a", "little", field(&bs::TorrentSummary::remaining, 5)),
          with("b", "much", field(&bs::TorrentSummary::remaining, 5000))},
         {"much", "little"}},
        {"progress_negative_zero_before_zero",
         5,
         true,
         {with("a", "nan", field(&bs::TorrentSummary::progress, nan)),
          with("b", "pos0", field(&bs::TorrentSummary::progress, 0.0F)),
          with("c", "half", field(&bs::TorrentSummary::progress, 0.5F)),
          with("d", "neg0", field(&bs::TorrentSummary::progress, -0.0F))},
         {"neg0", "pos0", "half", "nan"}},
        {"download_rate_equal_ties_by_name",
         7,
         true,
         {with("b", "fast_b", field(&bs::TorrentSummary::download_rate, 9000)),
          with("c", "slow", field(&bs::TorrentSummary::download_rate, 10)),
          with("A", "fast_a", field(&bs::TorrentSummary::download_rate, 9000))},
         {"slow", "fast_a", "fast_b"}},
        {"upload_rate_descending",
         8,
         false,
         {with("a", "slow", field(&bs::TorrentSummary::upload_rate, 10)),
          with("b", "fast", field(&bs::TorrentSummary::upload_rate, 9000))},
         {"fast", "slow"}},
        {"availability_unknown_first",
         9,
         true,
         {with("a", "two", field(&bs::TorrentSummary::availability, 2.0F)),
          with("b", "unknown", field(&bs::TorrentSummary::availability, -1.0F)),
          with("c", "neg_inf", field(&bs::TorrentSummary::availability, -inf))},
         {"neg_inf", "unknown", "two"}},
        {"seeds_connected_not_total",
         11,
         true,
         {with("a", "many_known",
               [](bs::TorrentSummary& s) {
                   s.seeds = 3;
                   s.seeds_total = 900;
               }),
          with("b", "few_known",
               [](bs::TorrentSummary& s) {
                   s.seeds = 1;
                   s.seeds_total = 2;
               })},
         {"few_known", "many_known"}},
        {"peers_descending",
         12,
         false,
         {with("a", "one", field(&bs::TorrentSummary::peers, 1)),
          with("b", "five", field(&bs::TorrentSummary::peers, 5))},
         {"five", "one"}},
        {"added_on_chronological",
         13,
         true,
         {with("a", "late", added(300)), with("b", "early", added(100)), with("c", "middle", added(200))},
         {"early", "middle", "late"}},
        {"fully_equal_keep_the_service_order_descending",
         2,
         false,
         {with("same", "first", size(10)), with("SAME", "second", size(10)), with("Same", "third", size(10))},
         {"first", "second", "third"}},
    };
}

class SortOrder : public testing::TestWithParam<SortCase> {};

TEST_P(SortOrder, FollowsTheColumnRules) {
    auto list = GetParam().list;
    ui::sort_torrents(list, ui::SortState{GetParam().column, GetParam().ascending});
    std::vector<std::string> got;
    for (const auto& s : list) {
        got.push_back(s.info_hash);
    }
    EXPECT_EQ(got, GetParam().order);
}

// The one-pair comparator agrees with the list sort.
TEST_P(SortOrder, PairComparatorAgrees) {
    auto list = GetParam().list;
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
        return ui::compare_torrent_rows(GetParam().column, GetParam().ascending, a, b);
    });
    std::vector<std::string> got;
    for (const auto& s : list) {
        got.push_back(s.info_hash);
    }
    EXPECT_EQ(got, GetParam().order);
}

// The window's refresh, which keeps the case keys from round to round, orders alike,
// also in a second round after every name has changed its case.
TEST_P(SortOrder, RefreshOrdersTheRowsAlike) {
    const auto tr = std::make_shared<const i18n::Translations>(english());
    ui::RefreshRequest request;
    request.translations = tr;
    request.sort = ui::SortState{GetParam().column, GetParam().ascending};
    ui::RefreshState state;
    const auto order = [&](std::vector<bs::TorrentSummary> list) {
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = ui::share_rows(std::move(list));
        std::vector<std::string> got;
        for (const auto& row : ui::compute_refresh(std::move(snapshot), request, {}, state).rows) {
            got.push_back(row->info_hash);
        }
        return got;
    };
    EXPECT_EQ(order(GetParam().list), GetParam().order);
    // Swapping the case of every name keeps every case key, so the order stays.
    auto swapped = GetParam().list;
    for (auto& s : swapped) {
        for (char& c : s.name) {
            c = std::isupper(static_cast<unsigned char>(c)) ? char(std::tolower(static_cast<unsigned char>(c)))
                                                            : char(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    EXPECT_EQ(order(swapped), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(Cases, SortOrder, testing::ValuesIn(sort_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Refresh after refresh, a sorted list that only places the torrents that
// changed reads as the same list sorted afresh: rates that move, names that
// become equal to others, the service moving torrents among equals, torrents
// leaving, coming back and hidden by a filter.
struct ResortCase {
    const char* name;
    std::size_t column;
    bool ascending;
};
class Resort : public testing::TestWithParam<ResortCase> {};

TEST_P(Resort, EqualsASortAfresh) {
    auto tr = std::make_shared<const i18n::Translations>(english());
    ui::RefreshRequest request;
    request.translations = tr;
    request.sort = ui::SortState{GetParam().column, GetParam().ascending};
    std::vector<bs::TorrentSummary> list;
    for (int i = 0; i < 40; ++i) {
        auto s = torrent("t" + std::to_string(i % 7), "h" + std::to_string(i));
        s.download_rate = std::uint64_t(i % 5) * 1000;
        s.label = i % 3 == 0 ? "iso" : "";
        s.label_id = i % 3 == 0 ? std::optional<std::int32_t>(1) : std::nullopt;
        s.queue_position = i;
        list.push_back(std::move(s));
    }
    const auto hashes = [](const std::vector<std::shared_ptr<const ui::Row>>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) {
            out.push_back(r->info_hash);
        }
        return out;
    };
    ui::RefreshState kept_state;
    std::uint64_t seed = 7;
    const auto next = [&](std::uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    std::vector<bs::TorrentSummary> gone;
    for (int round = 0; round < 60; ++round) {
        for (int k = 0; k < 4; ++k) {
            auto& s = list[next(list.size())];
            switch (next(5)) {
            case 0:
                s.download_rate = next(5) * 1000;
                break;
            case 1:
                s.name = "t" + std::to_string(next(7));
                break;
            case 2:
                s.label = next(2) ? "iso" : "";
                break;
            case 3:
                s.state = next(2) ? bs::TorrentStatus::Downloading : bs::TorrentStatus::DownloadingPaused;
                break;
            default:
                s.progress = float(next(3)) / 2;
                break;
            }
        }
        // The service moves an unchanged torrent, or one leaves or comes back.
        switch (next(4)) {
        case 0:
            std::swap(list[next(list.size())], list[next(list.size())]);
            break;
        case 1:
            if (list.size() > 2) {
                const auto at = list.begin() + std::ptrdiff_t(next(list.size()));
                gone.push_back(*at);
                list.erase(at);
            }
            break;
        case 2:
            if (!gone.empty()) {
                list.insert(list.begin() + std::ptrdiff_t(next(list.size())), gone.back());
                gone.pop_back();
            }
            break;
        default:
            break;
        }
        request.label_filter = round % 10 >= 7 ? std::optional<std::int32_t>(1) : std::nullopt;
        ui::ServiceSnapshot snapshot;
        snapshot.torrents = ui::share_rows(list);
        const auto incremental = hashes(ui::compute_refresh(snapshot, request, {}, kept_state).rows);
        ui::RefreshState fresh_state;
        const auto afresh = hashes(ui::compute_refresh(std::move(snapshot), request, {}, fresh_state).rows);
        ASSERT_EQ(incremental, afresh) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Resort,
                         testing::Values(ResortCase{"name", 0, true}, ResortCase{"name_descending", 0, false},
                                         ResortCase{"download_rate", 7, false}, ResortCase{"status", 4, true},
                                         ResortCase{"progress", 5, true}, ResortCase{"label", 15, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SortClicks, SizeThreeTimesThenName) {
    std::optional<ui::SortState> sort;
    sort = ui::next_sort(sort, 2);
    EXPECT_EQ(*sort, (ui::SortState{2, true}));
    sort = ui::next_sort(sort, 2);
    EXPECT_EQ(*sort, (ui::SortState{2, false}));
    sort = ui::next_sort(sort, 2);
    EXPECT_EQ(*sort, (ui::SortState{2, true}));
    sort = ui::next_sort(sort, 0);
    EXPECT_EQ(*sort, (ui::SortState{0, true}));
    EXPECT_EQ(ui::next_sort(std::nullopt, -3), (ui::SortState{0, true}));
}

// --- charts

TEST(Chart, OutlineOfThreeSamplesStepsSixtyPixelsAcrossAndClosesAtTheBottom) {
    EXPECT_EQ(ui::chart_path({0, 50, 100}), "M 0 100 L 0.00 100 L 30.00 50 L 60.00 0 L 60.00 100 Z");
}

TEST(Chart, NoOutlineBelowTwoSamplesAndTheBottomLineForZeros) {
    EXPECT_EQ(ui::chart_path({}), "");
    EXPECT_EQ(ui::chart_path({500}), "");
    EXPECT_EQ(ui::chart_path({0, 0}), "M 0 100 L 0.00 100 L 60.00 100 L 60.00 100 Z");
}

TEST(Chart, HistoryKeepsTheLastSixtySamples) {
    ui::SpeedHistory history;
    for (int i = 0; i < 70; ++i) {
        history.push(i, 2 * i);
    }
    ASSERT_EQ(history.size(), 60U);
    EXPECT_EQ(history.downloads().front(), 10);
    EXPECT_EQ(history.uploads().back(), 138);
}

TEST(Chart, CaptionNamesTheCurrentAndThePeakRate) {
    EXPECT_EQ(ui::chart_caption("DL", 1536, {1024, 2048, 1536}), "DL: 1.50 KB/s\npeak 2.00 KB/s over the last minute");
}

}  // namespace
