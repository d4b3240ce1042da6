// Tracker lists of a torrent: the edits on the stored list, the rows of the view
// with passkeys redacted, and the push that makes a real engine use the list.
#include "bittorrent/trackers.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "bittorrent/engine_options.hpp"
#include "loopback_servers.hpp"
#include "support/engine_fixture.hpp"
#include "support/settings_store.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace bs = bittorrent::session;
using bs::TrackerList;

// Forty characters, the length of a SHA-1 info hash written in hex. The fixture inserts the
// torrent under this key, and the recorded pushes are compared with it.
const std::string k_hash(40, 'a');

// The row tests compare whole status texts, so they hold for the en-US wording alone.
i18n::Translations english() { return i18n::load_translations(std::filesystem::path(), "en-US"); }

// Runs the edits against a real settings store but no engine: the context gets a null engine and a
// callback that notes each hash it is asked to push. A test can so check what was stored and
// whether a push followed, each on its own.
class StoredTrackers : public ::testing::Test {
protected:
    // m_store is declared before m_ctx because the context is built from its config. The callback
    // captures this and appends to m_pushes, which is constructed last, so it must not run before
    // the constructor body is reached.
    StoredTrackers()
        : m_store(fw_test::SettingsStore::Start::migrated),
          m_ctx(m_store.config(), nullptr, [this](std::string_view h) { m_pushes.emplace_back(h); }) {
        (void)core::database::insert_torrent(m_store.config().database(), k_hash, std::nullopt,
                                             std::chrono::system_clock::now(), false);
    }
    // Writes straight to the database, past the functions under test, so preparing a list records
    // no push. A failed ASSERT here leaves this helper but not the calling test.
    void store(const TrackerList& list) {
        ASSERT_TRUE(core::database::replace_trackers(m_store.config().database(), k_hash, list));
    }
    // Reads the list back from the store each time, so a test sees what was really saved.
    TrackerList stored() const { return core::configuration::trackers_of(m_store.config(), k_hash); }

    fw_test::SettingsStore m_store;
    bs::TrackerContext m_ctx;
    std::vector<std::string> m_pushes;
};

TEST_F(StoredTrackers, AddingTrimsStoresAndPushes) {
    // Tier 0 of an empty list does not exist yet, so this add also creates the first tier.
    EXPECT_TRUE(bs::add_tracker(m_ctx, k_hash, "  udp://t.example:6969/announce \t", 0));
    EXPECT_EQ(stored(), (TrackerList{{"udp://t.example:6969/announce"}}));
    EXPECT_EQ(m_pushes, std::vector<std::string>{k_hash});
}

TEST_F(StoredTrackers, AddingANonTrackerUrlStoresNothing) {
    // One case each for a wrong scheme, a scheme with no host, plain words and empty text. A
    // refused URL must leave both the list and the push record untouched.
    for (const char* bad : {"ftp://t.example/announce", "http://", "not a url", ""}) {
        EXPECT_FALSE(bs::add_tracker(m_ctx, k_hash, bad, 0)) << bad;
    }
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(m_pushes.empty());
}

TEST_F(StoredTrackers, AddingMovesAUrlBetweenTiersAndPastTheEndMakesANewTier) {
    store({{"http://a.example/ann"}, {"http://b.example/ann", "http://c.example/ann"}});
    // The URL already sits in tier 1. It is taken out there and appended to tier 0 behind
    // a.example, so it never appears twice, and tier 1 keeps b.example.
    EXPECT_TRUE(bs::add_tracker(m_ctx, k_hash, "http://c.example/ann", 0));
    EXPECT_EQ(stored(), (TrackerList{{"http://a.example/ann", "http://c.example/ann"}, {"http://b.example/ann"}}));
    // With two tiers stored, index 9 lies past the end. The URL gets a new tier at index 2, with
    // no empty tiers in between.
    EXPECT_TRUE(bs::add_tracker(m_ctx, k_hash, "http://d.example/ann", 9));
    EXPECT_EQ(stored(), (TrackerList{{"http://a.example/ann", "http://c.example/ann"},
                                     {"http://b.example/ann"},
                                     {"http://d.example/ann"}}));
}

TEST_F(StoredTrackers, RemovingTheOnlyUrlOfTheMiddleTierClosesTheGap) {
    store({{"http://a.example/ann"}, {"http://b.example/ann"}, {"http://c.example/ann"}});
    // The middle tier loses its last URL and vanishes, so c.example moves from tier 2 to tier 1.
    // No empty tier stays in the stored list.
    bs::remove_tracker(m_ctx, k_hash, "http://b.example/ann");
    EXPECT_EQ(stored(), (TrackerList{{"http://a.example/ann"}, {"http://c.example/ann"}}));
    // A URL that is not there still pushes.
    bs::remove_tracker(m_ctx, k_hash, "http://zzz.example/ann");
    // One push for each of the two calls, though the second changed nothing.
    EXPECT_EQ(m_pushes.size(), 2u);
}

TEST_F(StoredTrackers, EditingAMissingUrlChangesNothingAndADuplicateKeepsItsFirstPlace) {
    store({{"http://a.example/ann"}, {"http://b.example/ann"}});
    // Unlike a removal, an edit whose old URL is missing reports false and pushes nothing.
    EXPECT_FALSE(bs::edit_tracker(m_ctx, k_hash, "http://x.example/ann", "http://y.example/ann"));
    EXPECT_TRUE(m_pushes.empty());
    // After trimming, the new URL equals the one in tier 0. The earlier place wins, the edited
    // entry is dropped, and its tier goes with it because nothing else was in it.
    EXPECT_TRUE(bs::edit_tracker(m_ctx, k_hash, "http://b.example/ann", " http://a.example/ann "));
    EXPECT_EQ(stored(), (TrackerList{{"http://a.example/ann"}}));
}

// The compatibility API's addTrackers and removeTrackers: every URL of the
// request in one change, stored and pushed once.
TEST_F(StoredTrackers, SeveralUrlsAreOneChangeEachAddedInATierOfItsOwn) {
    store({{"http://a.example/ann"}});
    // The unusable URL in the middle is skipped without failing the call. The two good ones become
    // tiers 1 and 2 behind the existing tier 0, in the order of the request.
    EXPECT_TRUE(
        bs::add_trackers(m_ctx, k_hash, {" http://b.example/ann ", "ftp://bad.example/", "http://c.example/ann"}));
    EXPECT_EQ(stored(), (TrackerList{{"http://a.example/ann"}, {"http://b.example/ann"}, {"http://c.example/ann"}}));
    EXPECT_EQ(m_pushes.size(), 1u);
    // With no usable URL left there is no change to make: the call reports false and the push
    // count stays at 1.
    EXPECT_FALSE(bs::add_trackers(m_ctx, k_hash, {"ftp://bad.example/", ""}));
    EXPECT_EQ(m_pushes.size(), 1u);
    // Two tiers go in one change, so the push count rises by one, from 1 to 2.
    bs::remove_trackers(m_ctx, k_hash, {"http://a.example/ann", "http://c.example/ann"});
    EXPECT_EQ(stored(), (TrackerList{{"http://b.example/ann"}}));
    EXPECT_EQ(m_pushes.size(), 2u);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct RedactCase {
    std::string name;
    std::string url;
    std::string expected;
};

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, HidesTheKey) { EXPECT_EQ(bs::redact_tracker_url(GetParam().url), GetParam().expected); }

// In a query the parameter's name decides: even the six characters of AuthKey's value are hidden,
// whatever the case of the name, while the name itself and a following x=1 stay. In the path the
// look of a segment decides: 32 hex characters are replaced, but a 26-letter word without a digit
// is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, Redaction,
    ::testing::Values(
        RedactCase{"query", "https://t.example/announce.php?passkey=0123456789abcdef0123&x=1",
                   "https://t.example/announce.php?passkey=REDACTED&x=1"},
        RedactCase{"query_case", "http://t.example/a?AuthKey=s3cr3t", "http://t.example/a?AuthKey=REDACTED"},
        RedactCase{"path_segment", "http://t.example/0123456789abcdef0123456789abcdef/announce",
                   "http://t.example/REDACTED/announce"},
        RedactCase{"no_key", "udp://tracker.example:1337/announce", "udp://tracker.example:1337/announce"},
        RedactCase{"long_word_without_digit", "http://t.example/announcementsannouncements",
                   "http://t.example/announcementsannouncements"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(TrackerRow, AFailureIsShownUntranslatedButWithoutItsPasskey) {
    const std::string url = "http://t.example/announce?passkey=abcdef0123456789";
    swarmkeep_tracker_comms::TrackerStatus status;
    // The key sits inside a longer sentence and is followed by a colon. Redaction has to end at
    // that colon, or the reason for the failure would be lost with the key.
    status.message = "error announcing to http://t.example/announce?passkey=abcdef0123456789: connection refused";
    status.seeders = 4;
    status.leechers = 2;
    status.failures = 3;
    const auto row = bs::tracker_row(url, false, english(), status);
    // The label keeps the URL exactly as passed in; it is the status text that is redacted here.
    EXPECT_EQ(row.label, url);
    EXPECT_EQ(row.status, "error announcing to http://t.example/announce?passkey=REDACTED: connection refused");
    EXPECT_EQ(row.seeders, 4u);
    EXPECT_EQ(row.leechers, 2u);
    EXPECT_EQ(row.fails, 3u);
}

TEST(TrackerRow, StatesOfATracker) {
    const auto tr = english();
    swarmkeep_tracker_comms::TrackerStatus working;
    working.message = "Working";
    working.seeders = 1;
    working.failures = 2;
    EXPECT_EQ(bs::tracker_row("udp://a.example:1/x", false, tr, working).status, "Working");
    // No status at all means the tracker has not reported yet, which is shown as an update under
    // way and not as a failure.
    EXPECT_EQ(bs::tracker_row("udp://a.example:1/x", false, tr, std::nullopt).status, "Updating…");
    // Pausing replaces the text and clears the peer counts, even though the status passed in still
    // holds one seeder. The failure count of 2 survives.
    const auto paused = bs::tracker_row("udp://a.example:1/x", true, tr, working);
    EXPECT_EQ(paused.status, "Paused");
    // The count is an optional value: empty means unknown, which differs from zero.
    EXPECT_FALSE(paused.seeders);
    EXPECT_EQ(paused.fails, 2u);
}

TEST(TrackerRows, SourcesTiersAndTheV2Heading) {
    bs::TrackerViewInputs in;
    in.dht_nodes = 12;
    in.lsd_enabled = true;
    // The pair is the total followed by the seeds in it: 5 and 2 give 2 seeders and 5 - 2 = 3
    // leechers in the PeX row below.
    in.pex_counts = std::pair<std::uint32_t, std::uint32_t>{5, 2};
    in.tiers = {{"http://a.example/ann"}, {"http://b.example/ann"}};
    // Given with z before y; the rows come out with y first, under a heading of their own behind
    // the numbered tiers.
    in.v2_statuses = {{"http://z.example/ann", {}}, {"http://y.example/ann", {}}};
    const auto rows = bs::build_tracker_rows(in, english());
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& r : rows) {
        shown.emplace_back(r.label, r.status);
    }
    // The order is part of the check: the three peer sources, then each tier heading followed by
    // its trackers, then the v2 group. No statuses were supplied for the trackers, hence their
    // "Updating…".
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                         {"DHT", "Working (12 nodes)"},
                         {"LSD", "Enabled"},
                         {"PeX", "Disabled"},
                         {"Tier #0", ""},
                         {"http://a.example/ann", "Updating…"},
                         {"Tier #1", ""},
                         {"http://b.example/ann", "Updating…"},
                         {"BitTorrent v2", ""},
                         {"http://y.example/ann", "Updating…"},
                         {"http://z.example/ann", "Updating…"},
                     }));
    EXPECT_EQ(rows[2].seeders, 2u);
    EXPECT_EQ(rows[2].leechers, 3u);
    // The DHT row tells its node count in the text and leaves the seeder column empty.
    EXPECT_FALSE(rows[0].seeders);
    in.paused = true;
    for (const auto& r : bs::build_tracker_rows(in, english())) {
        // Tier rows are headings with no state of their own, so the paused and queued texts are
        // not expected on them.
        if (r.kind != bs::TrackerRowKind::Tier) {
            EXPECT_EQ(r.status, "Paused") << r.label;
            EXPECT_FALSE(r.seeders);
        }
    }
    // Held back by the queue: every row says it waits, none that it was paused.
    in.queued = true;
    // The paused flag is still set from above, so this also checks that queued takes precedence
    // over paused.
    for (const auto& r : bs::build_tracker_rows(in, english())) {
        if (r.kind != bs::TrackerRowKind::Tier) {
            EXPECT_EQ(r.status, "Queued") << r.label;
            EXPECT_FALSE(r.seeders);
        }
    }
}

// The edited list reaches a real engine: the torrent is re-added with the stored
// tiers and keeps seeding its data.
TEST(TrackerPush, TheEngineTakesTheStoredTiersAndKeepsSeeding) {
    fw_test::EngineFixture engines;
    fw_test::SettingsStore store(fw_test::SettingsStore::Start::migrated);
    const auto torrent = live_test::generate_torrent("set", {{"a.bin", 70000}, {"b.bin", 5000}}, 16384, 5);
    // The data must be in place before the torrent is added with the same folder, so that the
    // engine can find it complete and seed.
    torrent.write_data(engines.dir() / "data");
    auto engine = engines.start("seed");
    engines.add(*engine, torrent, engines.dir() / "data");
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
    // Engine and store are separate: the torrent was added to the first above and is entered in
    // the second below, under this hash.
    const auto hash = fw_test::hash_text(torrent);
    (void)core::database::insert_torrent(store.config().database(), hash, std::nullopt,
                                         std::chrono::system_clock::now(), false);
    // An empty callback means the edits below only store. The push is made by hand afterwards and
    // waited for, so the checks do not race with it.
    bs::TrackerContext ctx{store.config(), engine, {}};
    EXPECT_TRUE(bs::add_tracker(ctx, hash, "udp://127.0.0.1:9/announce", 0));
    // Index 5 is past the single tier stored so far, so this URL becomes tier 1.
    EXPECT_TRUE(bs::add_tracker(ctx, hash, "http://127.0.0.1:9/announce", 5));
    swarmkeep::runtime::block_on(engines.rt(), bs::push_trackers(store.config(), engine, hash, {}));

    // The push re-adds the torrent, so the handle has to be looked up again before its trackers
    // are read.
    const auto back = fw_test::EngineFixture::current(*engine, torrent);
    ASSERT_TRUE(back);
    EXPECT_EQ(bs::live_trackers(*engine, back),
              (TrackerList{{"udp://127.0.0.1:9/announce"}, {"http://127.0.0.1:9/announce"}}));
    // The re-added torrent must reach the complete state again from the data already on disk.
    EXPECT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
    EXPECT_EQ(bs::trackers(ctx, hash), bs::live_trackers(*engine, back));

    // Removing every tracker leaves the engine with none.
    bs::remove_tracker(ctx, hash, "udp://127.0.0.1:9/announce");
    bs::remove_tracker(ctx, hash, "http://127.0.0.1:9/announce");
    swarmkeep::runtime::block_on(engines.rt(), bs::push_trackers(store.config(), engine, hash, {}));
    // Looked up afresh once more, since the second push also replaced the torrent.
    const auto bare = fw_test::EngineFixture::current(*engine, torrent);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bs::live_trackers(*engine, bare).empty());
    const auto rows = bs::tracker_rows(store.config(), *engine, hash, english());
    // Just the DHT, LSD and PeX rows: without trackers there are no tier headings either. ASSERT,
    // because the next line indexes the rows.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].status, "Disabled");  // the session runs no DHT
}

// Where the engine knows a torrent's trackers only as one flat list (its tiers were
// never handed over), the rows show the tiers the user stored.
TEST(TrackerPush, RowsShowTheStoredTiersWhereTheEngineKnowsNone) {
    fw_test::EngineFixture engines;
    fw_test::SettingsStore store(fw_test::SettingsStore::Start::migrated);
    const auto torrent = live_test::generate_torrent("tiers", {{"a.bin", 20000}}, 16384, 6);
    auto engine = engines.start("leech");
    engines.add(*engine, torrent, engines.dir() / "data");
    const auto hash = fw_test::hash_text(torrent);
    (void)core::database::insert_torrent(store.config().database(), hash, std::nullopt,
                                         std::chrono::system_clock::now(), false);
    // Stored without a push on purpose, so the engine never hears of these tiers and the rows have
    // to take them from the store.
    ASSERT_TRUE(core::database::replace_trackers(store.config().database(), hash,
                                                 {{"udp://127.0.0.1:9/announce"}, {"http://127.0.0.1:9/announce"}}));
    // Confirms that the store holds two tiers first, so a failure further down points at the rows
    // and not at the saving.
    ASSERT_EQ(core::configuration::trackers_of(store.config(), hash).size(), 2U);
    std::vector<std::string> shown;
    for (const auto& r : bs::tracker_rows(store.config(), *engine, hash, english())) {
        shown.push_back(r.label);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"DHT", "LSD", "PeX", "Tier #0", "udp://127.0.0.1:9/announce", "Tier #1",
                                               "http://127.0.0.1:9/announce"}));
}

// A restart brings back the tiers the user stored, which the engine's session
// folder keeps only as one flat list: the first tier asks one tracker at a time,
// not every tracker of the torrent at once.
TEST(TrackerPush, ARestartAnnouncesToTheStoredTiers) {
    using swarmkeep_http::testing::HttpReply;
    using swarmkeep_http::testing::HttpRequestRecord;
    // A reply with no peers and an interval of 1800 seconds, so no regular repeat announce falls
    // within the test and disturbs the request counts.
    const auto answer = [](const HttpRequestRecord&) { return HttpReply::ok("d8:intervali1800e5:peers0:e"); };
    swarmkeep_http::testing::LoopbackHttpServer first_a(answer);
    swarmkeep_http::testing::LoopbackHttpServer first_b(answer);
    swarmkeep_http::testing::LoopbackHttpServer second(answer);
    fw_test::EngineFixture engines;
    fw_test::SettingsStore store(fw_test::SettingsStore::Start::migrated);
    // A torrent file of no trackers: no tiers of its own to fall back on.
    const auto torrent = live_test::generate_torrent("restart", {{"a.bin", 20000}}, 16384, 8);
    const auto hash = fw_test::hash_text(torrent);
    const auto id = swarmkeep_bencode::Id20::from_bytes(swarmkeep_bencode::ByteView(torrent.info_hash.data(), 20));
    ASSERT_TRUE(id);
    // Two servers share the first tier and one has the second, so asking by tier differs visibly
    // from asking everyone.
    const TrackerList tiers{{first_a.url("/announce"), first_b.url("/announce")}, {second.url("/announce")}};

    // Both starts get the same restore hook; it is what supplies the stored tiers when the session
    // comes back.
    auto engine = engines.start("leech", bs::restore_hook(store.config()));
    engines.add(*engine, torrent, engines.dir() / "data");
    (void)core::database::insert_torrent(store.config().database(), hash, std::nullopt,
                                         std::chrono::system_clock::now(), false);
    ASSERT_TRUE(core::database::replace_trackers(store.config().database(), hash, tiers));
    swarmkeep::runtime::block_on(engines.rt(), bs::push_trackers(store.config(), engine, hash, {}));
    // A request at the second tier shows that the push reached the running engine before it is
    // stopped.
    ASSERT_TRUE(second.wait_for_requests(1));
    engines.stop(engine);
    engine.reset();
    // Counted after the stop, so requests of the first run cannot be taken for those of the
    // restarted engine.
    const std::size_t a_before = first_a.request_count();
    const std::size_t b_before = first_b.request_count();
    const std::size_t second_before = second.request_count();

    auto restarted = engines.start("leech", bs::restore_hook(store.config()));
    // Nothing was added after the restart, so finding the torrent shows that the session itself
    // was restored.
    ASSERT_TRUE(fw_test::EngineFixture::current(*restarted, torrent));
    EXPECT_EQ(restarted->tracker_tiers_of(*id), tiers);
    // The second tier is asked as well, without waiting for the first tier to fail.
    ASSERT_TRUE(second.wait_for_requests(second_before + 1));
    // Counts the servers of the first tier that got a new request, from 0 to 2. Several requests
    // to one server still count as one.
    const auto asked = [&] {
        return static_cast<int>(first_a.request_count() > a_before) +
               static_cast<int>(first_b.request_count() > b_before);
    };
    ASSERT_TRUE(fw_test::wait_until([&] { return asked() > 0; }));
    // As one flat tier, every tracker is asked at once at the start: the other
    // tracker of the first tier would have its request by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Exactly one of the two was asked; which one does not matter.
    EXPECT_EQ(asked(), 1);
}

// What a seed tells its tracker: it holds the whole torrent, so it needs nothing.
TEST(TrackerPush, ASeedAnnouncesThatItNeedsNothingMore) {
    using swarmkeep_http::testing::HttpReply;
    using swarmkeep_http::testing::HttpRequestRecord;
    swarmkeep_http::testing::LoopbackHttpServer tracker(
        [](const HttpRequestRecord&) { return HttpReply::ok("d8:intervali1800e5:peers0:e"); });
    fw_test::EngineFixture engines;
    fw_test::SettingsStore store(fw_test::SettingsStore::Start::migrated);
    const auto torrent = live_test::generate_torrent("seed", {{"a.bin", 70000}}, 16384, 7);
    torrent.write_data(engines.dir() / "data");
    auto engine = engines.start("seed");
    engines.add(*engine, torrent, engines.dir() / "data");
    // Waiting for completion matters: an announce sent earlier would report bytes still missing.
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*engine, torrent));
    const auto hash = fw_test::hash_text(torrent);
    (void)core::database::insert_torrent(store.config().database(), hash, std::nullopt,
                                         std::chrono::system_clock::now(), false);
    bs::TrackerContext ctx{store.config(), engine, {}};
    ASSERT_TRUE(bs::add_tracker(ctx, hash, tracker.url("/announce"), 0));
    swarmkeep::runtime::block_on(engines.rt(), bs::push_trackers(store.config(), engine, hash, {}));
    ASSERT_TRUE(tracker.wait_for_requests(1));
    // The target holds the path and the query, in which the announce parameters are sent.
    const std::string query = tracker.requests()[0].target;
    // The ampersands on both sides pin the whole value, so a longer number that merely begins with
    // 0 cannot match.
    EXPECT_NE(query.find("&left=0&"), std::string::npos) << query;
    // The full 70000 bytes of the file are reported as downloaded, although they were on disk from
    // the start.
    EXPECT_NE(query.find("&downloaded=70000&"), std::string::npos) << query;
}

}  // namespace
