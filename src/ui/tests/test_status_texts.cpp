// The status bar's and the notification-area icon's texts as one refresh makes
// them from the service's figures and the settings, and the column widths the
// header fits to its texts.
#include <gtest/gtest.h>

#include <limits>

#include "ui/controller/tray_icon.hpp"
#include "ui/main/refresh.hpp"
#include "ui/models/column_state.hpp"

namespace {

namespace bs = bittorrent::session;

std::shared_ptr<const i18n::Translations> english() {
    static const auto tr = std::make_shared<const i18n::Translations>(i18n::load_translations({}, "en-US"));
    return tr;
}

ui::RefreshResult refresh(ui::ServiceSnapshot snapshot, const ui::RefreshSettings& settings = {}) {
    ui::RefreshRequest request;
    request.translations = english();
    ui::RefreshState state;
    return ui::compute_refresh(std::move(snapshot), request, settings, state);
}

bs::TorrentSummary transferring(char digit, std::uint64_t down, std::uint64_t up) {
    bs::TorrentSummary s;
    s.info_hash = std::string(40, digit);
    s.name = std::string(1, digit);
    s.state = bs::TorrentStatus::Downloading;
    s.download_rate = down;
    s.upload_rate = up;
    return s;
}

TEST(StatusTexts, RatesAreSizesPerSecondWithoutAThreshold) {
    ui::ServiceSnapshot snapshot;
    snapshot.torrents = ui::share_rows({transferring('a', 1536, 0)});
    const auto out = refresh(snapshot);
    EXPECT_EQ(out.download_rate_text, "1.50 KB/s");
    EXPECT_EQ(out.upload_rate_text, "0 bytes/s");
}

// The totals are the rows' rates added up, over every torrent the filters leave
// out too, not the engine's own session figure: the status bar, the title, the
// charts and the tray show what the list adds up to.
TEST(StatusTexts, TotalRatesAreTheSumOfTheRowsOverEveryTorrent) {
    ui::ServiceSnapshot snapshot;
    snapshot.torrents = ui::share_rows(
        {transferring('a', 100 * 1024, 1024), transferring('b', 283 * 1024, 0), transferring('c', 0, 2048)});
    snapshot.stats.totals.download_speed = 8.0 / 1024;
    snapshot.stats.totals.upload_speed = 0;
    ui::RefreshRequest request;
    request.translations = english();
    request.text_filter =
        std::make_shared<const bittorrent::filter_expr::FilterExpr>(*bittorrent::filter_expr::parse("name = a"));
    ui::RefreshSettings settings;
    settings.speed_in_title = true;
    ui::RefreshState state;
    const auto out = ui::compute_refresh(std::move(snapshot), request, settings, state);
    ASSERT_EQ(out.rows.size(), 1U);
    EXPECT_EQ(out.download_rate_text, "383.00 KB/s");
    EXPECT_EQ(out.upload_rate_text, "3.00 KB/s");
    EXPECT_TRUE(out.window_title.startsWith("[D: 383.00 KB/s, U: 3.00 KB/s] Ferrowisp "))
        << out.window_title.toStdString();
    EXPECT_TRUE(out.download_chart_tooltip.startsWith("DL: 383.00 KB/s")) << out.download_chart_tooltip.toStdString();
    EXPECT_TRUE(out.tray_tooltip.endsWith("DL: 383.00 KB/s, UL: 3.00 KB/s")) << out.tray_tooltip.toStdString();
}

// Sums past the 64-bit signed range stay at its largest value.
TEST(StatusTexts, TotalRatesSaturate) {
    ui::ServiceSnapshot snapshot;
    const std::uint64_t huge = std::uint64_t(std::numeric_limits<std::int64_t>::max()) - 10;
    snapshot.torrents = ui::share_rows({transferring('a', huge, 0), transferring('b', huge, 0)});
    const auto out = refresh(snapshot);
    ui::ServiceSnapshot one;
    one.torrents = ui::share_rows({transferring('a', std::uint64_t(std::numeric_limits<std::int64_t>::max()), 0)});
    EXPECT_EQ(out.download_rate_text, refresh(one).download_rate_text);
}

TEST(StatusTexts, DhtNodesOrADashWhileTheDhtIsOff) {
    ui::ServiceSnapshot snapshot;
    EXPECT_EQ(refresh(snapshot).dht_nodes_text, "-");
    snapshot.stats.dht_nodes = 118;
    EXPECT_EQ(refresh(snapshot).dht_nodes_text, "118");
}

struct PortCase {
    const char* name;
    std::optional<std::uint16_t> port;
    std::uint64_t public_connections;
    int state;
    const char* text;
};
class PortState : public testing::TestWithParam<PortCase> {};
TEST_P(PortState, StateAndTooltip) {
    ui::ServiceSnapshot snapshot;
    snapshot.stats.listen_port = GetParam().port;
    snapshot.incoming_public_connections = GetParam().public_connections;
    const auto out = refresh(snapshot);
    EXPECT_EQ(out.port_state, GetParam().state);
    EXPECT_EQ(out.port_text, GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Cases, PortState,
                         testing::Values(PortCase{"not_listening", std::nullopt, 3, 0,
                                                  "Not listening for incoming connections"},
                                         PortCase{"waiting", 6881, 0, 1, "Port: 6881\nNo incoming connections yet"},
                                         PortCase{"open", 51413, 1, 2, "Port: 51413\nPeers can reach you"}),
                         [](const auto& p) { return std::string(p.param.name); });

struct ProxyCase {
    const char* name;
    const char* url;
    const char* text;
};
class ProxyText : public testing::TestWithParam<ProxyCase> {};
TEST_P(ProxyText, ShowsNoCredentials) {
    ui::RefreshSettings settings;
    settings.proxy = GetParam().url;
    const auto out = refresh({}, settings);
    EXPECT_TRUE(out.proxy_active);
    ASSERT_TRUE(out.proxy_text);
    EXPECT_EQ(*out.proxy_text, GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyText,
    testing::Values(ProxyCase{"credentials", "socks5h://alice:s3cr%40t@proxy.example:1080",
                              "Proxy: proxy.example:1080"},
                    ProxyCase{"at_sign_in_password", "socks5h://bob:p@ss@10.0.0.2:9050", "Proxy: 10.0.0.2:9050"},
                    ProxyCase{"plain_socks5h", "socks5h://127.0.0.1:1080", "Proxy: 127.0.0.1:1080"},
                    ProxyCase{"other_scheme_kept", "http://127.0.0.1:3128", "Proxy: http://127.0.0.1:3128"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StatusTexts, NoProxyNoGroup) {
    const auto out = refresh({});
    EXPECT_FALSE(out.proxy_active);
    EXPECT_FALSE(out.proxy_text);
}

TEST(StatusTexts, WebClientsAndTheBoundInterface) {
    ui::ServiceSnapshot snapshot;
    snapshot.web_viewers = 3;
    snapshot.interface_present = false;
    ui::RefreshSettings settings;
    settings.bind_interface = "wg0";
    auto out = refresh(snapshot, settings);
    EXPECT_EQ(out.web_client_count, 3);
    EXPECT_EQ(out.web_clients_text, "Web interface viewers: 3");
    EXPECT_TRUE(out.bind_interface_set);
    EXPECT_TRUE(out.bind_interface_lost);
    EXPECT_EQ(out.bind_interface_text, "Interface missing, torrents paused: wg0");

    snapshot.interface_present = true;
    out = refresh(snapshot, settings);
    EXPECT_FALSE(out.bind_interface_lost);
    EXPECT_EQ(out.bind_interface_text, "Bound to interface: wg0");

    out = refresh({}, {});
    EXPECT_FALSE(out.bind_interface_set);
    EXPECT_EQ(out.web_client_count, 0);
}

bs::TorrentSummary torrent(char digit, bs::TorrentStatus state) {
    bs::TorrentSummary s;
    s.info_hash = std::string(40, digit);
    s.name = std::string(1, digit);
    s.state = state;
    return s;
}

// Downloading counts metadata fetches too; paused, checking and error states count in neither.
TEST(TrayStatus, CountsDownloadingAndSeedingOfAllTorrents) {
    ui::ServiceSnapshot snapshot;
    std::vector<bs::TorrentSummary> rows = {
        torrent('a', bs::TorrentStatus::Downloading), torrent('b', bs::TorrentStatus::DownloadingMetadata),
        torrent('c', bs::TorrentStatus::Uploading), torrent('d', bs::TorrentStatus::DownloadingPaused),
        torrent('e', bs::TorrentStatus::Error)};
    rows[0].download_rate = 1536 * 1024;
    rows[2].upload_rate = 12 * 1024;
    snapshot.torrents = ui::share_rows(std::move(rows));
    const auto out = refresh(snapshot);
    EXPECT_EQ(out.tray_tooltip, "2 Downloading, 1 Seeding - DL: 1.50 MB/s, UL: 12.00 KB/s");
    EXPECT_EQ(ui::tray_tooltip(out.tray_tooltip),
              "Ferrowisp - 2 Downloading, 1 Seeding - DL: 1.50 MB/s, UL: 12.00 KB/s");
}

TEST(TrayStatus, ProductNameAloneBeforeTheFirstRefresh) {
    EXPECT_EQ(ui::tray_tooltip({}), "Ferrowisp");
    EXPECT_EQ(ui::tray_tooltip(refresh({}).tray_tooltip),
              "Ferrowisp - 0 Downloading, 0 Seeding - DL: 0 bytes/s, UL: 0 bytes/s");
}

struct WidthCase {
    const char* name;
    QString text;
    double width;
};
class TextWidth : public testing::TestWithParam<WidthCase> {};
TEST_P(TextWidth, WideCharactersCountThirteen) {
    EXPECT_DOUBLE_EQ(ui::estimate_title_width(GetParam().text), GetParam().width);
}
INSTANTIATE_TEST_SUITE_P(Cases, TextWidth,
                         testing::Values(WidthCase{"latin", "Size", 4 * 7.28},
                                         WidthCase{"hangul_jamo", QString(QChar(0x1100)), 13},
                                         WidthCase{"cjk", QString::fromUtf8("名前"), 26},
                                         WidthCase{"cjk_compatibility_forms", QString(QChar(0xFE31)), 13},
                                         WidthCase{"small_form_end", QString(QChar(0xFE6F)), 13},
                                         WidthCase{"after_small_forms", QString(QChar(0xFE70)), 7.28},
                                         WidthCase{"fullwidth", QString(QChar(0xFF21)), 13}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ColumnFit, WidestTextPlusEighteenWithinFortyAndSixHundred) {
    const QStringList titles{"Name", "#", "Status"};
    const std::vector<QStringList> rows{{"alpha", "1", "Downloading"}, {QString(100, 'x'), "2"}};
    const auto widths = ui::fitted_widths(titles, rows);
    ASSERT_EQ(widths.size(), 3U);
    EXPECT_DOUBLE_EQ(widths[0], 600);             // 100 characters would need 746
    EXPECT_DOUBLE_EQ(widths[1], 40);              // one character needs 25.28
    EXPECT_DOUBLE_EQ(widths[2], 11 * 7.28 + 18);  // the cell is wider than the title
    EXPECT_DOUBLE_EQ(ui::fitted_widths({"Priority"}, {})[0], 8 * 7.28 + 18);
}

TEST(ColumnFit, TorrentCellsFollowTheListsColumns) {
    ui::Row row;
    row.name = "alpha";
    row.queue_position = "3";
    row.progress = 0.1234F;
    row.label = "Linux";
    const auto cells = ui::torrent_cell_texts(row);
    ASSERT_EQ(cells.size(), qsizetype(ui::columns_of(0).size()));
    EXPECT_EQ(cells[0], "alpha");
    EXPECT_EQ(cells[1], "3");
    EXPECT_EQ(cells[5], "12.3 %");
    EXPECT_EQ(cells[15], "Linux");
    row.progress = 1;
    EXPECT_EQ(ui::torrent_cell_texts(row)[5], "100 %");
}

}  // namespace
