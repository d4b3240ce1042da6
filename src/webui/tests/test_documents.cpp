// The status, torrent row and error documents and their JSON forms.
#include "webui/remote/documents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace bs = bittorrent::session;
using namespace std::chrono_literals;

bs::TorrentSummary summary() {
    bs::TorrentSummary s;
    s.info_hash = "0123456789abcdef0123456789abcdef01234567";
    s.name = "a \"name\"";
    s.state = bs::TorrentStatus::Downloading;
    s.progress = 0.1F;
    s.size = 1000;
    s.remaining = 900;
    s.availability = -1.0F;
    s.save_path = "/data";
    s.queue_position = 3;
    s.added_on = bs::LocalDateTime{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h + 2min + 3s, 2h};
    return s;
}

TEST(TorrentRow, FromSummary) {
    auto s = summary();
    s.eta = 90'500ms;
    const auto row = webui::TorrentRow::from_summary(s);
    EXPECT_EQ(row.state, "downloading");
    EXPECT_EQ(row.eta_seconds, 90u);
    EXPECT_EQ(row.availability, 0.0F);
    EXPECT_EQ(row.label, std::nullopt);
    EXPECT_EQ(row.error, std::nullopt);
    EXPECT_EQ(row.completed_on, std::nullopt);
    EXPECT_EQ(row.added_on, "2024-05-01T12:02:03+02:00");
}

TEST(TorrentRow, NanAvailabilityStaysAndIsWrittenNull) {
    auto s = summary();
    s.availability = std::nanf("");
    const auto row = webui::TorrentRow::from_summary(s);
    EXPECT_TRUE(std::isnan(row.availability));
    EXPECT_NE(webui::to_json(row).find("\"availability\":null"), std::string::npos);
}

TEST(TorrentRow, JsonInDeclarationOrderAndSortedWithWidenedReals) {
    auto s = summary();
    s.label = "tv";
    s.error = "disk full";
    s.completed_on = bs::LocalDateTime{std::chrono::sys_days{std::chrono::year{2023} / 12 / 31}, -(5h + 30min)};
    const auto row = webui::TorrentRow::from_summary(s);
    EXPECT_EQ(webui::to_json(row),
              R"({"info_hash":"0123456789abcdef0123456789abcdef01234567","name":"a \"name\"","state":"downloading",)"
              R"("paused":false,"progress":0.1,"size":1000,"remaining":900,"download_rate":0,"upload_rate":0,)"
              R"("peers":0,"peers_total":0,"seeds":0,"seeds_total":0,"ratio":0.0,"eta_seconds":null,)"
              R"("availability":0.0,"save_path":"/data","label":"tv","queue_position":3,)"
              R"("added_on":"2024-05-01T12:02:03+02:00","completed_on":"2023-12-30T18:30:00-05:30",)"
              R"("error":"disk full"})");
    const std::string sorted = webui::to_json(row, true);
    EXPECT_TRUE(sorted.starts_with(R"({"added_on":)")) << sorted;
    EXPECT_TRUE(sorted.ends_with(R"("upload_rate":0})")) << sorted;
    EXPECT_NE(sorted.find(R"("progress":0.10000000149011612)"), std::string::npos);
}

struct DateCase {
    std::string name;
    bs::LocalDateTime when;
    std::string expected;
};

class Rfc3339 : public testing::TestWithParam<DateCase> {};

TEST_P(Rfc3339, Text) { EXPECT_EQ(webui::rfc3339(GetParam().when), GetParam().expected); }

constexpr std::chrono::sys_days day(int y, unsigned m, unsigned d) {
    return std::chrono::sys_days{std::chrono::year{y} / static_cast<int>(m) / static_cast<int>(d)};
}

// Every field at least two digits and the year four, the offset always as
// hours and minutes with its sign.
INSTANTIATE_TEST_SUITE_P(
    Table, Rfc3339,
    testing::Values(DateCase{"utc_midnight", {day(2024, 1, 1), 0s}, "2024-01-01T00:00:00+00:00"},
                    DateCase{"last_second", {day(1999, 12, 31) + 23h + 59min + 59s, 0s}, "1999-12-31T23:59:59+00:00"},
                    DateCase{"offset_crosses_the_day", {day(2024, 2, 28) + 20h, 9h}, "2024-02-29T05:00:00+09:00"},
                    DateCase{"quarter_hour_offset", {day(2024, 7, 4) + 12h, 5h + 45min}, "2024-07-04T17:45:00+05:45"},
                    DateCase{"far_east", {day(2024, 7, 4), 14h}, "2024-07-04T14:00:00+14:00"},
                    DateCase{"west", {day(2024, 7, 4) + 1h, -(9h + 30min)}, "2024-07-03T15:30:00-09:30"},
                    DateCase{"year_below_1000", {day(999, 3, 9) + 1h + 2min + 3s, 0s}, "0999-03-09T01:02:03+00:00"}),
    [](const auto& tc) { return tc.param.name; });

// Thousands of rows are written in parts side by side: the list is still every
// row in order, each as to_json writes it, one comma between two.
TEST(RowsJson, ManyRowsJoinInOrder) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{6001}}) {
        std::vector<webui::TorrentRow> rows;
        std::string expected = "[";
        for (std::size_t n = 0; n < count; ++n) {
            auto s = summary();
            s.name = "torrent " + std::to_string(n);
            s.queue_position = static_cast<std::int64_t>(n);
            rows.push_back(webui::TorrentRow::from_summary(s));
            expected += (n == 0 ? "" : ",") + webui::to_json(rows.back());
        }
        expected += "]";
        EXPECT_EQ(webui::rows_json(rows), expected) << count << " rows";
    }
}

// A list the cache has seen before in part: rows it held (the same shared row)
// are copied from its last text, the others written; whatever the list did in
// between, the text is what rows_json writes for the rows as they are now.
TEST(ListJson, CopiesKnownRowsAndWritesTheRestWhateverTheListDid) {
    const auto shared = [](std::string name, std::int64_t position) {
        auto s = summary();
        s.name = std::move(name);
        s.queue_position = position;
        return std::make_shared<const bs::TorrentSummary>(std::move(s));
    };
    std::vector<bs::SharedTorrentSummary> rows;
    for (std::int64_t n = 0; n < 5; ++n) {
        rows.push_back(shared("torrent " + std::to_string(n), n));
    }
    const auto expected = [](const std::vector<bs::SharedTorrentSummary>& list, bool sorted) {
        std::vector<webui::TorrentRow> plain;
        for (const auto& row : list) {
            plain.push_back(webui::TorrentRow::from_summary(*row));
        }
        return webui::rows_json(plain, sorted);
    };
    struct Step {
        const char* what;
        std::function<void(std::vector<bs::SharedTorrentSummary>&)> change;
    };
    const std::vector<Step> steps = {
        {"first list", [](auto&) {}},
        {"nothing changed", [](auto&) {}},
        {"a row changed", [&](auto& list) { list[2] = shared("renamed", 2); }},
        {"a row removed in the middle", [](auto& list) { list.erase(list.begin() + 1); }},
        {"two rows swapped", [](auto& list) { std::swap(list[0], list[2]); }},
        {"a row added in front", [&](auto& list) { list.insert(list.begin(), shared("new \"one\"", -1)); }},
        {"every row gone", [](auto& list) { list.clear(); }},
        {"rows back", [&](auto& list) { list.push_back(shared("back", 0)); }},
    };
    for (const bool sorted : {false, true}) {
        webui::ListTexts cache;
        auto list = rows;
        for (const auto& step : steps) {
            step.change(list);
            const auto listed = std::make_shared<const std::vector<bs::SharedTorrentSummary>>(list);
            EXPECT_EQ(webui::list_json(cache, listed, sorted), expected(list, sorted)) << step.what;
            // The same listing again is the same text.
            EXPECT_EQ(webui::list_json(cache, listed, sorted), expected(list, sorted)) << step.what;
        }
    }
}

TEST(StateText, EveryState) {
    const std::vector<std::pair<bs::TorrentStatus, std::string>> table = {
        {bs::TorrentStatus::Unknown, "unknown"},
        {bs::TorrentStatus::Error, "error"},
        {bs::TorrentStatus::CheckingFiles, "checking_files"},
        {bs::TorrentStatus::Downloading, "downloading"},
        {bs::TorrentStatus::DownloadingMetadata, "downloading_metadata"},
        {bs::TorrentStatus::DownloadingPaused, "downloading_paused"},
        {bs::TorrentStatus::Uploading, "uploading"},
        {bs::TorrentStatus::UploadingPaused, "uploading_paused"},
        {bs::TorrentStatus::DownloadingQueued, "downloading_queued"},
        {bs::TorrentStatus::UploadingQueued, "uploading_queued"}};
    for (const auto& [state, text] : table) {
        EXPECT_EQ(webui::state_text(state), text);
    }
}

TEST(BytesPerSecond, TruncatesAndSaturates) {
    EXPECT_EQ(webui::bytes_per_second(1.0), 1048576);
    EXPECT_EQ(webui::bytes_per_second(0.0000009), 0);
    EXPECT_EQ(webui::bytes_per_second(-0.5), -524288);
    EXPECT_EQ(webui::bytes_per_second(std::nan("")), 0);
    EXPECT_EQ(webui::bytes_per_second(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(webui::bytes_per_second(-1e300), std::numeric_limits<std::int64_t>::min());
}

TEST(SessionStatus, Json) {
    webui::SessionStatus s;
    s.version = "0.4.8";
    s.torrents = 2;
    EXPECT_EQ(webui::to_json(s),
              R"({"version":"0.4.8","listen_port":null,"dht_nodes":null,"download_rate":0,"upload_rate":0,)"
              R"("torrents":2,"clients":0,"alt_speed":false,"speed_in_title":false})");
    s.listen_port = 6881;
    EXPECT_EQ(webui::to_json(s, true),
              R"({"alt_speed":false,"clients":0,"dht_nodes":null,"download_rate":0,"listen_port":6881,)"
              R"("speed_in_title":false,"torrents":2,"upload_rate":0,"version":"0.4.8"})");
}

TEST(ErrorList, Json) {
    EXPECT_EQ(webui::error_list_json({}), R"({"errors":[]})");
    EXPECT_EQ(webui::error_list_json({"a", "b\n"}), R"({"errors":["a","b\n"]})");
}

}  // namespace
