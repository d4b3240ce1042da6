// The details panel's rows as a refresh computes them: the peers with their
// countries and flags from the geo-IP database, the trackers' next announces,
// and the Overview's dashes without a torrent.
#include <gtest/gtest.h>

#include "core/geoip.hpp"
#include "core/tests/mmdb_fixtures.hpp"
#include "ui/details/details_refresh.hpp"

namespace {

namespace bs = bittorrent::session;
using namespace std::chrono_literals;

std::shared_ptr<const i18n::Translations> english() {
    static const auto tr =
        std::make_shared<const i18n::Translations>(i18n::load_translations(i18n::default_lang_dir(), "en-US"));
    return tr;
}

ui::DetailsRequest request(int tab) {
    ui::DetailsRequest r;
    r.shown = true;
    r.info_hash = std::string(40, 'a');
    r.tab = tab;
    return r;
}

ui::DetailsSnapshot snapshot() {
    ui::DetailsSnapshot s;
    s.summary = bs::TorrentSummary{};
    s.summary->info_hash = std::string(40, 'a');
    return s;
}

TEST(DetailsRows, PeersCarryTheirCountryAndFlagWhenTheDatabaseKnowsThem) {
    auto opened =
        core::geoip::MmdbDatabase::open(mmdb_test::build({{"192.0.2.0/24", mmdb_test::country("FR", "France")}}));
    ASSERT_TRUE(opened);
    core::geoip::GeoIpDatabase geoip;
    geoip.store(std::move(*opened));
    ui::DetailsSnapshot s = snapshot();
    s.peers = {bs::PeerSummary{"192.0.2.7:6881", "live", 2'048, 12, 730},
               bs::PeerSummary{"127.0.0.1:7000", "live", 0, 0}};
    ui::DetailsState state;
    const auto result = ui::compute_details(std::move(s), request(ui::k_peers_tab), english(), &geoip, state,
                                            std::chrono::system_clock::now());
    ASSERT_TRUE(result.peers);
    ASSERT_EQ(result.peers->size(), 2U);
    const ui::PeerEntryRow& french = result.peers->at(0);
    EXPECT_EQ(french.address, "192.0.2.7:6881");
    EXPECT_EQ(french.country, "France");
    EXPECT_FALSE(french.flag.isNull());
    EXPECT_EQ(french.downloaded, "2.00 KB");
    // The pieces the peer has, not those it gave us.
    EXPECT_EQ(french.pieces, "730");
    EXPECT_EQ(french.status, "live");
    const ui::PeerEntryRow& local = result.peers->at(1);
    EXPECT_TRUE(local.country.isEmpty());
    EXPECT_TRUE(local.flag.isNull());
    // Without a database no peer has a country.
    ui::DetailsSnapshot again = snapshot();
    again.peers = {bs::PeerSummary{"192.0.2.7:6881", "live", 0, 0}};
    const auto without = ui::compute_details(std::move(again), request(ui::k_peers_tab), english(), nullptr, state,
                                             std::chrono::system_clock::now());
    EXPECT_TRUE(without.peers->at(0).country.isEmpty());
}

TEST(DetailsRows, OnlyTheTabInViewIsComputedAndNoTorrentGivesDashesAndEmptyLists) {
    ui::DetailsState state;
    const auto files = ui::compute_details(snapshot(), request(ui::k_files_tab), english(), nullptr, state,
                                           std::chrono::system_clock::now());
    EXPECT_TRUE(files.files);
    EXPECT_FALSE(files.peers);
    EXPECT_FALSE(files.trackers);
    EXPECT_FALSE(files.pieces);

    ui::DetailsSnapshot none;
    const auto empty = ui::compute_details(std::move(none), request(ui::k_trackers_tab), english(), nullptr, state,
                                           std::chrono::system_clock::now());
    EXPECT_EQ(empty.overview.name, "-");
    EXPECT_EQ(empty.overview.hash, "-");
    ASSERT_TRUE(empty.files && empty.peers && empty.trackers && empty.pieces);
    EXPECT_TRUE(empty.files->empty());
    EXPECT_TRUE(empty.trackers->empty());
}

// The Overview's peer count is the Peers tab's list: every connected peer,
// seeds among them, and in brackets every peer the swarm is known to hold.
TEST(DetailsRows, TheOverviewCountsTheConnectedPeersThePeersTabLists) {
    ui::DetailsSnapshot s = snapshot();
    s.summary->seeds = 2;
    s.summary->peers = 0;
    s.summary->seeds_total = 5;
    s.summary->peers_total = 3;
    s.peers = {bs::PeerSummary{"192.0.2.7:6881", "live", 2'048, 12, 730},
               bs::PeerSummary{"127.0.0.1:7000", "live", 0, 0}};
    ui::DetailsState state;
    const auto result = ui::compute_details(std::move(s), request(ui::k_peers_tab), english(), nullptr, state,
                                            std::chrono::system_clock::now());
    ASSERT_TRUE(result.peers);
    EXPECT_EQ(result.overview.peers, QString("%1 (8)").arg(result.peers->size()));
}

TEST(DetailsRows, NextAnnouncesReadAsTheListShowsThem) {
    const auto now = std::chrono::system_clock::now();
    const i18n::Translations& en = *english();
    EXPECT_EQ(ui::format_next_announce(std::nullopt, now, en), "-");
    EXPECT_EQ(ui::format_next_announce(now - 1s, now, en), "now");
    EXPECT_EQ(ui::format_next_announce(now + 42s, now, en), "in 42s");
    EXPECT_EQ(ui::format_next_announce(now + 59s, now, en), "in 59s");
    EXPECT_EQ(ui::format_next_announce(now + 60s, now, en), "in 1m");
    EXPECT_EQ(ui::format_next_announce(now + 1799s, now, en), "in 29m");
}

TEST(DetailsRows, NextAnnouncesReadInTheChosenLanguage) {
    const auto now = std::chrono::system_clock::now();
    const auto french = i18n::load_translations(i18n::default_lang_dir(), "fr-FR");
    EXPECT_EQ(ui::format_next_announce(std::nullopt, now, french), "-");
    EXPECT_EQ(ui::format_next_announce(now - 1s, now, french), "maintenant");
    EXPECT_EQ(ui::format_next_announce(now + 42s, now, french), "dans 42 s");
    EXPECT_EQ(ui::format_next_announce(now + 1799s, now, french), "dans 29 min");
}

// Changing a file's priority makes a new row for that file only; the others keep theirs.
TEST(DetailsRows, AFileRowChangesOnlyWhenItsOwnValuesChange) {
    std::vector<bs::FileSummary> files{{0, "a/x.mkv", 1000, 0.5F, true}, {1, "a/y.mkv", 2000, 0.0F, true}};
    std::map<std::int64_t, std::int64_t> priorities;
    const std::unordered_set<std::string> collapsed;
    ui::DetailsState state;
    const auto first = ui::compute_file_rows("h", files, priorities, collapsed, english(), state);
    ASSERT_EQ(first.size(), 3U);  // a, x.mkv, y.mkv
    priorities[1] = 2;
    const auto second = ui::compute_file_rows("h", files, priorities, collapsed, english(), state);
    EXPECT_EQ(first[0], second[0]);
    EXPECT_EQ(first[1], second[1]);
    EXPECT_NE(first[2], second[2]);
    EXPECT_EQ(second[2]->priority_text, "High");
    files[1].included = false;
    const auto third = ui::compute_file_rows("h", files, priorities, collapsed, english(), state);
    EXPECT_EQ(third[2]->priority, 0);
    EXPECT_TRUE(third[0]->partial);
    EXPECT_FALSE(third[0]->included);
}

}  // namespace
