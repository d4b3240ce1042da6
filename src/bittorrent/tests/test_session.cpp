// The torrent service: its events and messages, the magnet link texts, the
// upload totals, and a service started on a private profile (restore of a
// corrupt index, pending magnets, the download queue, hex-only references).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <future>
#include <latch>
#include <limits>
#include <map>
#include <thread>
#include <tuple>

#include "bittorrent/detail/service.hpp"
#include "bittorrent/move_storage.hpp"
#include "bittorrent/session.hpp"
#include "bittorrent/torrent_create.hpp"
#include "bittorrent/torrent_watcher.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/torrent_records.hpp"
#include "one_peer_tracker.hpp"
#include "opentracker_process.hpp"
#include "support/engine_peers.hpp"
#include "support/held_readd.hpp"
#include "support/programs.hpp"
#include "support/quiet_service.hpp"
#include "support/service_fixture.hpp"
#include "support/settings_store.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/session/session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- events and messages

TEST(UserMessage, LogsKeyWithQuotedArgumentsOrTheLiteralText) {
    struct Case {
        bs::UserMessage message;
        std::string log;
    };
    const Case cases[] = {
        {bs::UserMessage::keyed("error_pause_failed", "torrent is already paused"),
         R"(error_pause_failed ["torrent is already paused"])"},
        {bs::UserMessage{.key = "error_x", .args = {}}, "error_x []"},
        {bs::UserMessage{.key = "k", .args = {"a\"b", "c\\d"}}, R"(k ["a\"b", "c\\d"])"},
        {bs::UserMessage::literal("plain text"), "plain text"},
        {bs::UserMessage{.key = std::nullopt, .args = {}}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.log_text(), c.log);
    }
}

TEST(UserMessage, RendersTheTranslationWithItsArgument) {
    const i18n::Translations tr = i18n::load_translations(i18n::default_lang_dir(), "en-US");
    EXPECT_EQ(bs::UserMessage::keyed("error_pause_failed", "torrent is already paused").render(tr),
              "Failed to pause the torrent: torrent is already paused");
    EXPECT_EQ(bs::UserMessage::literal("as is").render(tr), "as is");
    EXPECT_EQ((bs::UserMessage{.key = std::nullopt, .args = {}}).render(tr), "");
}

TEST(Subscribers, EveryLiveReceiverGetsEachLaterEventInOrder) {
    bs::Subscribers subscribers;
    subscribers.emit(bs::event::TorrentAdded{"a", "before anyone listens"});
    auto first = subscribers.subscribe();
    std::optional<bs::EventReceiver> dropped = subscribers.subscribe();
    subscribers.emit(bs::event::TorrentAdded{"1", "one"});
    auto late = subscribers.subscribe();
    dropped.reset();
    subscribers.emit(bs::event::DownloadComplete{"1", "one"});

    EXPECT_EQ(first.try_receive(), bs::SessionEvent(bs::event::TorrentAdded{"1", "one"}));
    EXPECT_EQ(first.try_receive(), bs::SessionEvent(bs::event::DownloadComplete{"1", "one"}));
    EXPECT_FALSE(first.try_receive());
    EXPECT_EQ(late.try_receive(), bs::SessionEvent(bs::event::DownloadComplete{"1", "one"}));
    EXPECT_FALSE(late.try_receive());
}

TEST(Subscribers, ReceiverLearnsThatNoSenderRemains) {
    auto subscribers = std::make_unique<bs::Subscribers>();
    auto receiver = subscribers->subscribe();
    subscribers->report_error(bs::UserMessage::literal("last words"));
    subscribers.reset();
    EXPECT_EQ(receiver.receive(), bs::SessionEvent(bs::event::Error{bs::UserMessage::literal("last words")}));
    EXPECT_FALSE(receiver.receive());
}

// --- magnet texts

TEST(MagnetText, UriEncodesTheName) {
    const std::string hash(40, 'a');
    EXPECT_EQ(bs::magnet_uri(hash, "a b/c"), "magnet:?xt=urn:btih:" + hash + "&dn=a%20b%2Fc");
    EXPECT_EQ(bs::magnet_uri(hash, ""), "magnet:?xt=urn:btih:" + hash + "&dn=");
    EXPECT_EQ(bs::magnet_uri(hash, "~x-y_z."), "magnet:?xt=urn:btih:" + hash + "&dn=~x-y_z.");
    EXPECT_EQ(bs::magnet_uri(hash, "\xC3\xA9"), "magnet:?xt=urn:btih:" + hash + "&dn=%C3%A9");
}

TEST(MagnetText, DisplayNameIsTheFirstDnWhenNotBlank) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"magnet:?xt=urn:btih:x&dn=My%20File", "My File"},
        {"magnet:?dn=+&dn=b", std::nullopt},
        {"MAGNET:?dn=a", std::nullopt},
        {"magnet:?dn=a+b&x=1", "a b"},
        {"magnet:?xt=urn:btih:x", std::nullopt},
        {"magnet:?dn=%zz", "%zz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bs::magnet_display_name(c.text), c.name) << c.text;
    }
}

TEST(MagnetText, LabelFallsBackToTheHashThenTheText) {
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    EXPECT_EQ(bs::magnet_label("magnet:?xt=urn:btih:" + hash + "&dn=Named"), "Named");
    EXPECT_EQ(bs::magnet_label("magnet:?xt=urn:btih:" + hash), hash);
    EXPECT_EQ(bs::magnet_label(hash), hash);
}

// What an add would refuse at once, told before the add: the add's own
// reasons; a link the service takes (a v1 or a v2 hash) and a text that is
// not a magnet link get none.
TEST(MagnetText, RefusalIsTheAddsOwnReason) {
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        std::string text;
        std::optional<std::string> starts;  // the refusal's beginning; none: no refusal
    };
    const Case cases[] = {
        {"magnet:?xt=urn:btih:" + hash, std::nullopt},
        {"magnet:?xt=urn:btih:" + hash + "&dn=x&tr=http%3A%2F%2F127.0.0.1%3A1%2Fa", std::nullopt},
        {"magnet:?xt=urn:btmh:1220" + hash + hash.substr(0, 24), std::nullopt},
        {"magnet:?xt=urn:btih:not-a-hash", "provided path is not a valid magnet URL: did not find infohash"},
        {"magnet:?dn=no+topic", "provided path is not a valid magnet URL: did not find infohash"},
        {"magnet:?xt=urn:sha1:" + hash,
         "provided path is not a valid magnet URL: expected xt to start with btih or btmh"},
        {"magnet:", "provided path is not a valid magnet URL: "},
        {"http://127.0.0.1:1/a.torrent", std::nullopt},
        {"MAGNET:?xt=urn:btih:not-a-hash", std::nullopt},
        {hash, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto refusal = bs::magnet_refusal(c.text);
        EXPECT_EQ(refusal.has_value(), c.starts.has_value()) << c.text << ": " << refusal.value_or("");
        if (refusal && c.starts) {
            EXPECT_TRUE(refusal->starts_with(*c.starts)) << c.text << ": " << *refusal;
        }
    }
}

TEST(MagnetText, NormalizedLinkLeadsWithTheIdentifier) {
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
    EXPECT_EQ(bs::normalize_magnet("magnet:?xt=urn:btih:" + hash + "&dn=a", hash),
              "magnet:?xt=urn:btih:" + hash + "&dn=a");
    EXPECT_EQ(bs::normalize_magnet("magnet:?xt=urn:btih:" + upper + "&x.pe=1&tr=udp://t&dn=a&so=0", hash),
              "magnet:?xt=urn:btih:" + hash + "&tr=udp://t&dn=a&so=0");
    EXPECT_EQ(bs::normalize_magnet("not a magnet", hash), "not a magnet");
}

TEST(MagnetText, OnlyFortyHexDigitsNameATorrent) {
    EXPECT_TRUE(bs::is_info_hash_text("0123456789abcdef0123456789ABCDEF01234567"));
    EXPECT_FALSE(bs::is_info_hash_text("0"));
    EXPECT_FALSE(bs::is_info_hash_text("+1"));
    EXPECT_FALSE(bs::is_info_hash_text("0123456789abcdef0123456789abcdef0123456g"));
}

// --- record upkeep

TEST(UploadTotal, FoldsTheEngineCounterAcrossRestarts) {
    bs::TorrentRecord r;
    r.uploaded_bytes = 5000;
    bs::fold_uploaded(r, 900);
    EXPECT_EQ(r.uploaded_bytes, 5900);
    bs::fold_uploaded(r, 900);
    EXPECT_EQ(r.uploaded_bytes, 5900);
    // A rebuilt engine counts from 0 again.
    bs::fold_uploaded(r, 100);
    EXPECT_EQ(r.uploaded_bytes, 6000);
    EXPECT_EQ(r.engine_uploaded_seen, 100U);
}

TEST(SummaryRates, EngineSpeedsBecomeWholeBytesPerSecondSaturating) {
    struct Case {
        double mibps;
        std::uint64_t bps;
    };
    const std::vector<Case> cases{
        {1.0, 1048576},
        {0.5, 524288},
        {1.0 / 1048576.0 * 3.9, 3},  // truncated, not rounded
        {0.0, 0},
        {-2.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {9223372036854775808.0 / 1048576.0, 9223372036854775807ULL},  // 2^63 bytes
        {std::numeric_limits<double>::infinity(), 9223372036854775807ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bs::rate_bytes_per_second(c.mibps), c.bps) << c.mibps;
    }
}

TEST(SummaryRates, EtaOnlyWithBytesLeftAndMoreThanOneBytePerSecond) {
    constexpr double byte = 1.0 / 1048576.0;  // one byte per second, in MiB/s
    struct Case {
        std::uint64_t size;
        std::uint64_t downloaded;
        double mibps;
        std::optional<std::chrono::nanoseconds> eta;
    };
    const std::vector<Case> cases{
        {10 * 1048576ULL, 0, 1.0, std::chrono::seconds(10)},
        {100, 96, 2 * byte, std::chrono::seconds(2)},
        {100, 99, 4 * byte, std::chrono::milliseconds(250)},
        {100, 100, 1.0, std::nullopt},  // complete
        {100, 120, 1.0, std::nullopt},  // more than the size
        {100, 0, byte, std::nullopt},   // exactly one byte per second
        {100, 0, 0.0, std::nullopt},
        {100, 0, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bs::estimated_time_left(c.size, c.downloaded, c.mibps), c.eta) << c.size << " " << c.downloaded;
    }
}

TEST(FileOrder, HighestPriorityFirstAndUnrowedFilesAtOne) {
    EXPECT_EQ(bs::file_priority_order(3, {{0, 0}, {1, 2}}), (std::vector<std::size_t>{1, 2, 0}));
    EXPECT_EQ(bs::file_priority_order(4, {{3, 7}}), (std::vector<std::size_t>{3, 0, 1, 2}));
    EXPECT_EQ(bs::file_priority_order(0, {}), std::vector<std::size_t>{});
}

TEST(Queue, MoveTargets) {
    struct Case {
        bs::QueueMove move;
        std::size_t j;
        std::size_t n;
        std::size_t target;
    };
    const Case cases[] = {
        {bs::QueueMove::Top, 2, 5, 0},  {bs::QueueMove::Up, 0, 3, 0},   {bs::QueueMove::Up, 2, 3, 1},
        {bs::QueueMove::Down, 0, 3, 1}, {bs::QueueMove::Down, 2, 3, 2}, {bs::QueueMove::Bottom, 0, 3, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bs::queue_target(c.move, c.j, c.n), c.target) << static_cast<int>(c.move) << " " << c.j;
    }
}

// --- the service on a private profile

// Quiet settings: no DHT, no local discovery, TCP only, and strict mode over an
// unused proxy so that no UPnP search leaves the machine.
class Service : public ::testing::Test {
protected:
    Service() : store(fw_test::SettingsStore::Start::migrated) {
        fw_test::make_quiet(store.config(), store.folder() / "downloads");
    }

    std::shared_ptr<bs::Session> start() {
        const core::Profile profile(store.folder(), std::chrono::system_clock::now(), false);
        auto service = bs::Session::start(profile, store.config().database(), store.config());
        EXPECT_TRUE(service) << service.error().chain();
        return service ? *service : nullptr;
    }

    std::string persistent(std::string_view key) const {
        auto value = core::database::get_persistent_object(store.config().database(), key);
        return value && *value ? **value : "<none>";
    }

    static std::string hash(char c) { return std::string(40, c); }
    // A link whose tracker never answers: it stays resolving.
    static std::string magnet(char c) {
        return "magnet:?xt=urn:btih:" + hash(c) + "&dn=m" + c + "&tr=http://127.0.0.1:1/a";
    }

    fw_test::SettingsStore store;
};

// Adds run side by side and may be recorded in any order: each one takes the
// queue place of the order it was asked for, and the places it moved are to be
// stored.
TEST_F(Service, AnAddRecordedAfterALaterOneKeepsItsPlaceInTheQueue) {
    const auto t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    bs::Records records;
    EXPECT_TRUE(bs::record_add(records, hash('a'), std::nullopt, false, t0, 1).placed.empty());
    EXPECT_TRUE(bs::record_add(records, hash('c'), std::nullopt, false, t0, 3).placed.empty());
    EXPECT_TRUE(bs::record_add(records, hash('d'), std::nullopt, false, t0, 4).placed.empty());
    auto placed = bs::record_add(records, hash('b'), std::nullopt, false, t0, 2).placed;
    std::ranges::sort(placed);
    EXPECT_EQ(placed,
              (std::vector<std::pair<std::string, std::int64_t>>{{hash('b'), 1}, {hash('c'), 2}, {hash('d'), 3}}));
    // One without an order (restored, or a magnet's later record) goes last.
    EXPECT_TRUE(bs::record_add(records, hash('e'), std::nullopt, false, t0).placed.empty());
    std::map<std::string, std::int64_t> positions;
    for (const auto& [h, r] : records.map) {
        positions[h.substr(0, 1)] = r.queue_position;
    }
    EXPECT_EQ(positions, (std::map<std::string, std::int64_t>{{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 4}}));
}

// The records of later adds are found by their order; when they are not the
// queue's whole tail (a record without an order came after them), every record
// behind the place moves, and a later add's record that went counts no more.
TEST_F(Service, AnAddRecordedLateMovesEveryRecordBehindItsPlace) {
    const auto t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    bs::Records records;
    (void)bs::record_add(records, hash('a'), std::nullopt, false, t0, 1);
    (void)bs::record_add(records, hash('c'), std::nullopt, false, t0, 4);
    (void)bs::record_add(records, hash('e'), std::nullopt, false, t0);
    auto placed = bs::record_add(records, hash('b'), std::nullopt, false, t0, 2).placed;
    std::ranges::sort(placed);
    EXPECT_EQ(placed,
              (std::vector<std::pair<std::string, std::int64_t>>{{hash('b'), 1}, {hash('c'), 2}, {hash('e'), 3}}));
    records.map.erase(hash('c'));
    records.map[hash('e')].queue_position = 2;
    EXPECT_TRUE(bs::record_add(records, hash('d'), std::nullopt, false, t0, 3).placed.empty());
    std::map<std::string, std::int64_t> positions;
    for (const auto& [h, r] : records.map) {
        positions[h.substr(0, 1)] = r.queue_position;
    }
    EXPECT_EQ(positions, (std::map<std::string, std::int64_t>{{"a", 0}, {"b", 1}, {"d", 3}, {"e", 2}}));
}

// The watcher may look at the engine between its add of a torrent and the
// service's record of that add; the add's label and queue place must win.
TEST_F(Service, AnAddTakesOverTheRecordTheWatcherMadeBeforeIt) {
    const auto db = store.config().database();
    const auto t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    bs::Records records;
    EXPECT_TRUE(bs::record_add(records, hash('b'), 3, false, t0).is_new);
    bs::TorrentStats done;
    done.finished = true;
    bs::keep_records(records, db,
                     {bs::WatchedTorrent{{}, hash('a'), done}, bs::WatchedTorrent{{}, hash('c'), bs::TorrentStats{}}});
    ASSERT_EQ(records.map.size(), 3U);
    EXPECT_FALSE(records.map[hash('a')].label_id);

    const auto added = bs::record_add(records, hash('a'), 7, false, t0 + std::chrono::seconds(5));
    EXPECT_TRUE(added.is_new);
    EXPECT_TRUE(added.completed_early);
    const auto positions = [&] {
        std::map<std::string, std::int64_t> out;
        for (const auto& [h, r] : records.map) {
            out[h.substr(0, 1)] = r.queue_position;
        }
        return out;
    };
    EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 0}, {"c", 1}}));
    EXPECT_EQ(records.map[hash('a')].label_id, 7);
    EXPECT_EQ(records.map[hash('a')].added_on, t0 + std::chrono::seconds(5));
    EXPECT_TRUE(records.map[hash('a')].completed_on);

    // Later adds of the same torrents are duplicates and change nothing.
    EXPECT_FALSE(bs::record_add(records, hash('a'), 9, true, t0).is_new);
    EXPECT_FALSE(bs::record_add(records, hash('b'), 9, true, t0).is_new);
    EXPECT_EQ(records.map[hash('a')].label_id, 7);
    EXPECT_EQ(records.map[hash('b')].label_id, 3);

    // At the top of the queue, the others move down one place each.
    EXPECT_TRUE(bs::record_add(records, hash('c'), 1, true, t0).is_new);
    EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 1}, {"c", 0}}));
    EXPECT_EQ(records.map[hash('c')].label_id, 1);
}

TEST_F(Service, CorruptIndexIsMovedAsideAndEveryTorrentRowIsKept) {
    fs::create_directories(store.folder() / "session");
    std::ofstream(store.folder() / "session" / "session.json") << "{\"truncated\": ";
    const auto db = store.config().database();
    ASSERT_TRUE(core::database::insert_torrent(db, hash('1'), std::nullopt, std::chrono::system_clock::now(), false));
    ASSERT_TRUE(core::database::insert_torrent(db, hash('2'), std::nullopt, std::chrono::system_clock::now(), false));
    auto service = start();
    ASSERT_TRUE(service);
    bool moved = false;
    for (const auto& entry : fs::directory_iterator(store.folder() / "session")) {
        moved = moved || entry.path().filename().string().starts_with("session.json.corrupt-");
    }
    EXPECT_TRUE(moved);
    auto rows = core::database::list_info_hashes(db);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2U);
}

// A torrent the engine did not bring back may still come back (a restore or a
// re-add that failed): its row, all that is left of its label and limits, stays.
TEST_F(Service, RowsTheEngineDidNotRestoreAreKeptAfterAReadableIndex) {
    const auto db = store.config().database();
    ASSERT_TRUE(core::database::insert_torrent(db, hash('3'), std::nullopt, std::chrono::system_clock::now(), false));
    auto service = start();
    ASSERT_TRUE(service);
    auto rows = core::database::list_info_hashes(db);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, std::vector<std::string>{hash('3')});
    EXPECT_FALSE(service->contains(hash('3')));
}

// An index the engine cannot use although it is one JSON value is no cut-off
// write: it stays where it is for the user to mend, and the start says why.
TEST_F(Service, AnIndexThatIsJsonButNotTheEnginesStaysInPlaceAndTheStartFails) {
    fs::create_directories(store.folder() / "session");
    const std::string text = R"({"torrents":{"0":{"info_hash":"x"}}})";
    std::ofstream(store.folder() / "session" / "session.json") << text;
    const core::Profile profile(store.folder(), std::chrono::system_clock::now(), false);
    auto service = bs::Session::start(profile, store.config().database(), store.config());
    ASSERT_FALSE(service);
    EXPECT_NE(service.error().chain().find("error deserializing session database"), std::string::npos)
        << service.error().chain();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store.folder() / "session")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"session.json"});
    std::ifstream in(store.folder() / "session" / "session.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

// A stored listen address that is no IP address (a typing error an older
// version took) stops the start with the reason; no engine listens anywhere.
TEST_F(Service, AListenAddressThatIsNoneStopsTheStartWithTheReason) {
    const auto rows = core::database::list_listen_interfaces(store.config().database());
    ASSERT_TRUE(rows && !rows->empty());
    ASSERT_TRUE(core::database::upsert_listen_interface(store.config().database(), rows->front().id, "eth-nope", 0));
    const core::Profile profile(store.folder(), std::chrono::system_clock::now(), false);
    auto service = bs::Session::start(profile, store.config().database(), store.config());
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().chain(),
              "the listen address \"eth-nope\" is not an IP address (set one with --set listen-address; 0.0.0.0 "
              "listens on every interface)");
}

TEST(RowsNotIn, NamesExactlyTheRowsNeitherInTheEngineNorWaitingForMetadata) {
    const auto row = [](std::string hash) {
        core::database::TorrentRow r;
        r.info_hash = std::move(hash);
        return r;
    };
    const std::string a(40, 'a');
    const std::string b(40, 'b');
    const std::string c(40, 'c');
    const std::string d(40, 'd');
    const std::string upper(40, 'A');
    struct Case {
        const char* name;
        std::vector<core::database::TorrentRow> rows;
        std::vector<std::pair<std::string, std::string>> in_engine;
        std::vector<std::pair<std::string, bool>> pending;
        std::vector<std::string> gone;
    };
    const std::vector<Case> cases = {
        {"nothing_stored", {}, {{a, "A"}}, {}, {}},
        {"all_in_the_engine", {row(b), row(a)}, {{a, "A"}, {b, "B"}}, {}, {}},
        {"engine_empty", {row(c), row(a)}, {}, {}, {c, a}},
        {"a_pending_magnet_stays", {row(a), row(d), row(c)}, {{a, "A"}}, {{d, false}, {b, true}}, {c}},
        // The rows hold lower-case hex: another spelling is another torrent.
        {"exact_text_only", {row(upper)}, {{a, "A"}}, {}, {upper}},
        {"in_the_rows_order", {row(d), row(b), row(c)}, {{c, "C"}}, {}, {d, b}},
    };
    for (const auto& one : cases) {
        EXPECT_EQ(bs::rows_not_in(one.rows, one.in_engine, one.pending), one.gone) << one.name;
    }
}

TEST_F(Service, StoppedMagnetIsPersistedAndKeptAcrossARestart) {
    {
        auto service = start();
        ASSERT_TRUE(service);
        bs::AddTorrentOptions options;
        options.start = false;
        EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet('a')}, options));
        EXPECT_EQ(persistent("session.pending_magnets"), hash('a') + ":0");
        // The same link again is a duplicate.
        auto events = service->subscribe();
        EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet('a')}, options));
        EXPECT_EQ(events.try_receive(), bs::SessionEvent(bs::event::TorrentsDuplicate{hash('a'), "ma"}));
        const auto rows = service->torrents(service->labels());
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].state, bs::TorrentStatus::DownloadingPaused);
        EXPECT_EQ(rows[0].name, "ma");
        service->save_running_state();
    }
    auto again = start();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->contains(hash('a')));
    EXPECT_EQ(persistent("session.pending_magnets"), hash('a') + ":0");
    again->resume(hash('a'));
    EXPECT_EQ(persistent("session.pending_magnets"), hash('a') + ":1");
    again->save_running_state();
}

// A magnet that nothing can resolve fails at once; paused before its resolve
// ran, it stays paused and without an error.
TEST_F(Service, AMagnetPausedBeforeItsResolveRanStaysPaused) {
    auto service = start();
    ASSERT_TRUE(service);
    bs::Service& inner = *service->service();
    // Both of the service's workers held (a busy vote keeps either from parking),
    // so the resolves the adds start run after the pause.
    const auto busy = inner.runtime().worker_vote();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::latch holding(2);
    for (int i = 0; i < 2; ++i) {
        boost::asio::post(inner.runtime().executor(), [&holding, released] {
            holding.count_down();
            released.wait();
        });
    }
    holding.wait();
    const auto untracked = [](char c) { return "magnet:?xt=urn:btih:" + hash(c) + "&dn=u" + c; };
    EXPECT_TRUE(service->add_torrent(bs::Magnet{untracked('a')}, bs::AddTorrentOptions{}));
    EXPECT_TRUE(service->add_torrent(bs::Magnet{untracked('b')}, bs::AddTorrentOptions{}));
    service->pause(hash('a'));
    release.set_value();
    const auto row = [&](char c) {
        for (auto& r : service->torrents(service->labels())) {
            if (r.info_hash == hash(c)) {
                return std::optional(std::move(r));
            }
        }
        return std::optional<bs::TorrentSummary>();
    };
    // The one left running fails, so both resolves have run.
    for (int i = 0; i < 400 && row('b') && row('b')->state != bs::TorrentStatus::Error; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(row('b')->state, bs::TorrentStatus::Error);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto paused = row('a');
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->state, bs::TorrentStatus::DownloadingPaused);
    EXPECT_EQ(paused->error, "");
    EXPECT_EQ(persistent("session.pending_magnets"), hash('a') + ":0," + hash('b') + ":1");
    service->save_running_state();
}

// A stop takes the engine's peer sources from a magnet still waiting for its
// metadata: that is no failure of its add, and the magnet waits again after the
// next start.
TEST_F(Service, AStopWhileAMagnetWaitsForItsMetadataReportsNoFailure) {
    swarmkeep::log::Capture capture;
    auto service = start();
    ASSERT_TRUE(service);
    auto events = service->subscribe();
    ASSERT_TRUE(service->add_torrent(bs::Magnet{magnet('c')}, bs::AddTorrentOptions{}));
    service->save_running_state();
    // The resolve ends with the engine's stop; a failure would be reported then.
    const auto reported = [&] {
        while (auto event = events.try_receive()) {
            if (const auto* error = std::get_if<bs::event::Error>(&*event)) {
                ADD_FAILURE() << error->message.log_text();
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 30 && !reported(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const auto& record : capture.records()) {
        EXPECT_LT(record.level, swarmkeep::log::Level::warn) << record.target << ": " << record.message;
    }
    EXPECT_EQ(persistent("session.pending_magnets"), hash('c') + ":1");
}

TEST_F(Service, AFileThatIsNoTorrentSaysSo) {
    swarmkeep::log::Capture capture;
    auto service = start();
    ASSERT_TRUE(service);
    auto events = service->subscribe();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not a torrent file: the file is empty"},
        {"d8:announce14:http://tracker", "not a torrent file: unexpected end of input at byte 28"},
        {"\x1f\x8b\x08\x00", "not a torrent file: unexpected byte 0x1f at byte 0"},
        {"d8:announce1:xe", "torrent has no info dictionary"}};
    for (const auto& [bytes, reason] : cases) {
        bs::TorrentFile file;
        for (const char c : bytes) {
            file.bytes.push_back(static_cast<std::byte>(c));
        }
        EXPECT_FALSE(service->add_torrent(std::move(file), bs::AddTorrentOptions{}));
        const auto event = events.try_receive();
        ASSERT_TRUE(event);
        const auto* error = std::get_if<bs::event::Error>(&*event);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->message.log_text(), bs::UserMessage::keyed("error_add_torrent_failed", reason).log_text());
        // The log says it as the user is told it, not as the key and its arguments.
        EXPECT_TRUE(capture.contains(swarmkeep::log::Level::error, "Failed to add the torrent: " + reason)) << reason;
    }
    service->save_running_state();
}

TEST_F(Service, DecimalEngineIdsNeverSelectATorrent) {
    auto service = start();
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet('b')}, bs::AddTorrentOptions{.start = false}));
    EXPECT_FALSE(service->service()->find_torrent("0"));
    EXPECT_FALSE(service->contains("0"));
    EXPECT_FALSE(service->torrent("0"));
    service->remove_torrent("0", false);
    EXPECT_TRUE(service->contains(hash('b')));
    service->remove_torrent(hash('b'), false);
    EXPECT_FALSE(service->contains(hash('b')));
    EXPECT_EQ(persistent("session.pending_magnets"), "");
    service->save_running_state();
}

// The window hands the limits the list it shows (as copies or as the service's
// shared rows); the headless loop has none and lets the service read what the
// limits need, as a task it starts each second (that start skips the task when it
// can tell that nothing changed). All must come to the same.
enum class QueueSource { CopiedRows, SharedRows, OwnReading, LoopsTask };
class QueueLimits : public Service, public testing::WithParamInterface<QueueSource> {};

// The headless loop's pass, awaited: started once the last one has ended.
void queue_pass_task(bs::Session& session, std::int64_t active, std::int64_t downloads, std::int64_t seeds) {
    const auto ended = [&] { return !session.service()->queue_pass_running(); };
    ASSERT_TRUE(bittorrent::testing::wait_until(ended, std::chrono::seconds(30)));
    session.start_queue_pass(active, downloads, seeds);
    ASSERT_TRUE(bittorrent::testing::wait_until(ended, std::chrono::seconds(30)));
}

TEST_P(QueueLimits, LetOneDownloadRunAndResumeTheNextWhenThereIsRoom) {
    auto service = start();
    ASSERT_TRUE(service);
    for (const char c : {'c', 'd', 'e'}) {
        EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet(c)}, bs::AddTorrentOptions{}));
    }
    const auto states = [&] {
        std::map<std::string, bs::TorrentStatus> out;
        for (const auto& row : service->torrents(service->labels())) {
            out[row.info_hash] = row.state;
        }
        return out;
    };
    const auto enforce = [&](std::int64_t downloads) {
        const auto rows = service->torrents(service->labels());
        std::vector<std::tuple<std::string, std::int64_t, bs::TorrentStatus>> from_rows;
        for (const auto& row : rows) {
            from_rows.emplace_back(row.info_hash, row.queue_position, row.state);
        }
        std::vector<std::tuple<std::string, std::int64_t, bs::TorrentStatus>> read;
        for (const auto& e : service->service()->queue_entries()) {
            read.emplace_back(e.info_hash, e.queue_position, e.state);
        }
        std::ranges::sort(from_rows);
        std::ranges::sort(read);
        EXPECT_EQ(read, from_rows);
        switch (GetParam()) {
        case QueueSource::CopiedRows:
            service->enforce_queue_limits(rows, 0, downloads, 0);
            break;
        case QueueSource::SharedRows:
            service->enforce_queue_limits(service->shared_torrents(service->labels()), 0, downloads, 0);
            break;
        case QueueSource::OwnReading:
            service->enforce_queue_limits(0, downloads, 0);
            break;
        case QueueSource::LoopsTask:
            queue_pass_task(*service, 0, downloads, 0);
            break;
        }
    };
    enforce(1);
    auto now = states();
    EXPECT_EQ(now[hash('c')], bs::TorrentStatus::DownloadingMetadata);
    EXPECT_EQ(now[hash('d')], bs::TorrentStatus::DownloadingQueued);
    EXPECT_EQ(now[hash('e')], bs::TorrentStatus::DownloadingQueued);
    // The running one leaves: the queue resumes the next one it paused itself.
    service->remove_torrent(hash('c'), false);
    enforce(1);
    now = states();
    EXPECT_EQ(now[hash('d')], bs::TorrentStatus::DownloadingMetadata);
    EXPECT_EQ(now[hash('e')], bs::TorrentStatus::DownloadingQueued);
    // No limit: everything the queue paused runs again.
    enforce(0);
    EXPECT_EQ(states()[hash('e')], bs::TorrentStatus::DownloadingMetadata);
    service->save_running_state();
}

INSTANTIATE_TEST_SUITE_P(Service, QueueLimits,
                         testing::Values(QueueSource::CopiedRows, QueueSource::SharedRows, QueueSource::OwnReading,
                                         QueueSource::LoopsTask),
                         [](const auto& p) {
                             return p.param == QueueSource::CopiedRows   ? "FromTheShownList"
                                    : p.param == QueueSource::SharedRows ? "FromTheSharedRows"
                                    : p.param == QueueSource::OwnReading ? "FromTheirOwnReading"
                                                                         : "ByTheLoopsTask";
                         });

// The skipping passes (the window's over the service's shared rows, the
// headless loop's own reading and the start of its task) skip only while
// nothing the limits read changed: after a pass that acted and one that found
// nothing to do, a change of any one input is acted on by the very next pass.
struct QueueChange {
    const char* name;
    // What happens between the settled pass and the next: c, d and e are queued in that order.
    enum class What { Nothing, MoveETop, PauseC, ResumeE, RemoveC, AddF } what;
    std::array<std::int64_t, 3> limits;  // total, downloads, seeds for the next pass
    std::string running;                 // the torrents running after it
};

// Test names and failures show the case by its name.
void PrintTo(const QueueChange& change, std::ostream* os) { *os << change.name; }
void PrintTo(QueueSource source, std::ostream* os) {
    *os << (source == QueueSource::CopiedRows   ? "copied rows"
            : source == QueueSource::SharedRows ? "shared rows"
            : source == QueueSource::OwnReading ? "own reading"
                                                : "the loop's task");
}

class QueueLimitsAfterASettledPass : public Service,
                                     public testing::WithParamInterface<std::tuple<QueueChange, QueueSource>> {};

TEST_P(QueueLimitsAfterASettledPass, ActOnTheNextChange) {
    const auto& [change, source] = GetParam();
    auto service = start();
    ASSERT_TRUE(service);
    for (const char c : {'c', 'd', 'e'}) {
        EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet(c)}, bs::AddTorrentOptions{}));
    }
    const auto pass = [&](const std::array<std::int64_t, 3>& limits) {
        if (source == QueueSource::SharedRows) {
            service->enforce_queue_limits(service->shared_torrents(service->labels()), limits[0], limits[1], limits[2]);
        } else if (source == QueueSource::LoopsTask) {
            queue_pass_task(*service, limits[0], limits[1], limits[2]);
        } else {
            service->enforce_queue_limits(limits[0], limits[1], limits[2]);
        }
    };
    const auto running = [&] {
        std::set<std::string> out;
        for (const auto& row : service->torrents(service->labels())) {
            if (row.state == bs::TorrentStatus::DownloadingMetadata) {
                out.insert(row.info_hash);
            }
        }
        return out;
    };
    pass({0, 1, 0});
    pass({0, 1, 0});
    ASSERT_EQ(running(), std::set<std::string>{hash('c')});
    using What = QueueChange::What;
    switch (change.what) {
    case What::Nothing:
        break;
    case What::MoveETop:
        service->queue_move(hash('e'), bs::QueueMove::Top);
        break;
    case What::PauseC:
        service->pause(hash('c'));
        break;
    case What::ResumeE:
        service->resume(hash('e'));
        break;
    case What::RemoveC:
        service->remove_torrent(hash('c'), false);
        break;
    case What::AddF:
        EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet('f')}, bs::AddTorrentOptions{}));
        break;
    }
    pass(change.limits);
    std::set<std::string> expected;
    for (const char c : change.running) {
        expected.insert(hash(c));
    }
    EXPECT_EQ(running(), expected);
    service->save_running_state();
}

using What = QueueChange::What;
INSTANTIATE_TEST_SUITE_P(Service, QueueLimitsAfterASettledPass,
                         testing::Combine(testing::Values(QueueChange{"QueueMove", What::MoveETop, {0, 1, 0}, "e"},
                                                          QueueChange{"MoreDownloads", What::Nothing, {0, 2, 0}, "cd"},
                                                          QueueChange{"NoLimit", What::Nothing, {0, 0, 0}, "cde"},
                                                          QueueChange{"TotalLimit", What::Nothing, {2, 0, 0}, "cd"},
                                                          QueueChange{"UserPause", What::PauseC, {0, 1, 0}, "d"},
                                                          QueueChange{"UserResume", What::ResumeE, {0, 1, 0}, "c"},
                                                          QueueChange{"Removal", What::RemoveC, {0, 1, 0}, "d"},
                                                          QueueChange{"Addition", What::AddF, {0, 1, 0}, "c"}),
                                          testing::Values(QueueSource::SharedRows, QueueSource::OwnReading,
                                                          QueueSource::LoopsTask)),
                         [](const auto& p) {
                             const QueueSource source = std::get<1>(p.param);
                             return std::string(std::get<0>(p.param).name) +
                                    (source == QueueSource::SharedRows   ? "OverTheSharedRows"
                                     : source == QueueSource::OwnReading ? "OverTheirOwnReading"
                                                                         : "ByTheLoopsTask");
                         });

// The headless loop applies the limits every second and skips the pass while
// nothing they depend on changed: a queue move, a new limit and a user's pause
// must each still be acted on by the next call.
TEST_F(Service, QueueLimitsFollowEachChangeAfterASettledPass) {
    auto service = start();
    ASSERT_TRUE(service);
    for (const char c : {'c', 'd', 'e'}) {
        EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet(c)}, bs::AddTorrentOptions{}));
    }
    const auto running = [&] {
        std::set<std::string> out;
        for (const auto& row : service->torrents(service->labels())) {
            if (row.state == bs::TorrentStatus::DownloadingMetadata) {
                out.insert(row.info_hash);
            }
        }
        return out;
    };
    service->enforce_queue_limits(0, 1, 0);
    service->enforce_queue_limits(0, 1, 0);
    EXPECT_EQ(running(), std::set<std::string>{hash('c')});
    service->queue_move(hash('e'), bs::QueueMove::Top);
    service->enforce_queue_limits(0, 1, 0);
    EXPECT_EQ(running(), std::set<std::string>{hash('e')}) << "a queue move gives the first place its slot";
    service->enforce_queue_limits(0, 2, 0);
    EXPECT_EQ(running(), (std::set<std::string>{hash('c'), hash('e')})) << "a second slot is filled at once";
    service->pause(hash('e'));
    service->enforce_queue_limits(0, 2, 0);
    EXPECT_EQ(running(), (std::set<std::string>{hash('c'), hash('d')})) << "a pause frees its slot";
    service->enforce_queue_limits(0, 0, 0);
    EXPECT_EQ(running(), (std::set<std::string>{hash('c'), hash('d')})) << "the user's pause stays";
    service->save_running_state();
}

// Torrents added to start beyond the download limit wait for their slot and say
// so: they are neither paused nor shown as paused, in every listing. A user's
// pause of one makes it paused for good; a freed slot goes to the next waiting one.
class QueuedState : public Service, public testing::WithParamInterface<QueueSource> {};

TEST_P(QueuedState, WaitingForASlotIsNotPaused) {
    auto service = start();
    ASSERT_TRUE(service);
    for (const char c : {'c', 'd', 'e'}) {
        EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet(c)}, bs::AddTorrentOptions{.start = true}));
    }
    const auto pass = [&](std::int64_t downloads = 1) {
        if (GetParam() == QueueSource::SharedRows) {
            service->enforce_queue_limits(service->shared_torrents(service->labels()), 0, downloads, 0);
        } else {
            service->enforce_queue_limits(0, downloads, 0);
        }
    };
    const auto row = [&](char c) {
        const auto found = service->torrent(hash(c));
        EXPECT_TRUE(found);
        return found.value_or(bs::TorrentSummary{});
    };
    const auto listed = [&](char c) {
        for (const auto& r : service->torrents(service->labels())) {
            if (r.info_hash == hash(c)) {
                return r;
            }
        }
        ADD_FAILURE() << "not listed: " << c;
        return bs::TorrentSummary{};
    };
    pass();
    for (const char c : {'d', 'e'}) {
        EXPECT_EQ(listed(c).state, bs::TorrentStatus::DownloadingQueued) << c;
        EXPECT_FALSE(listed(c).paused) << c;
        EXPECT_EQ(row(c).state, bs::TorrentStatus::DownloadingQueued) << c;
    }
    EXPECT_EQ(listed('c').state, bs::TorrentStatus::DownloadingMetadata);

    // The user pauses a waiting one: it is paused, and stays so when a slot frees.
    service->pause(hash('e'));
    pass();
    EXPECT_EQ(listed('e').state, bs::TorrentStatus::DownloadingPaused);
    EXPECT_TRUE(listed('e').paused);
    EXPECT_EQ(row('e').state, bs::TorrentStatus::DownloadingPaused);

    service->remove_torrent(hash('c'), false);
    pass();
    EXPECT_EQ(listed('d').state, bs::TorrentStatus::DownloadingMetadata) << "the next waiting one takes the slot";
    EXPECT_EQ(listed('e').state, bs::TorrentStatus::DownloadingPaused);
    // A slot for it too: the queue does not start what the user paused.
    pass(2);
    EXPECT_EQ(listed('e').state, bs::TorrentStatus::DownloadingPaused) << "the user's pause stays";
    service->save_running_state();
}

INSTANTIATE_TEST_SUITE_P(Service, QueuedState, testing::Values(QueueSource::SharedRows, QueueSource::OwnReading),
                         [](const auto& p) {
                             return p.param == QueueSource::SharedRows ? "OverTheSharedRows" : "OverTheirOwnReading";
                         });

// After a restart the queue goes on where it was: what ran runs, what waited
// waits, and a magnet added to start takes its place at once, running when the
// limit leaves room, waiting for its slot (never paused) when it does not.
TEST_F(Service, AfterARestartAMagnetAddedToStartTakesItsQueueSlotAtOnce) {
    auto service = start();
    ASSERT_TRUE(service);
    for (const char c : {'c', 'd', 'e'}) {
        EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet(c)}, bs::AddTorrentOptions{.start = true}));
    }
    service->enforce_queue_limits(0, 2, 0);
    service->save_running_state();
    service.reset();
    service = start();
    ASSERT_TRUE(service);
    const auto state = [&](char c) { return fw_test::state_of(*service, hash(c)); };
    // As the run loop does, once a second: here a few passes in a row.
    const auto passes = [&](std::int64_t downloads) {
        for (int i = 0; i < 3; ++i) {
            service->enforce_queue_limits(service->shared_torrents(service->labels()), 0, downloads, 0);
        }
    };
    passes(2);
    EXPECT_EQ(state('c'), bs::TorrentStatus::DownloadingMetadata);
    EXPECT_EQ(state('d'), bs::TorrentStatus::DownloadingMetadata);
    EXPECT_EQ(state('e'), bs::TorrentStatus::DownloadingQueued);

    EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet('f')}, bs::AddTorrentOptions{.start = true}));
    passes(2);
    EXPECT_EQ(state('f'), bs::TorrentStatus::DownloadingQueued) << "no slot: it waits for one";
    EXPECT_FALSE(service->torrent(hash('f')).value_or(bs::TorrentSummary{.paused = true}).paused);
    // Two more slots: the waiting ones take them at once, in queue order.
    passes(4);
    EXPECT_EQ(state('e'), bs::TorrentStatus::DownloadingMetadata);
    EXPECT_EQ(state('f'), bs::TorrentStatus::DownloadingMetadata);

    EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet('b')}, bs::AddTorrentOptions{.start = true}));
    passes(5);
    EXPECT_EQ(state('b'), bs::TorrentStatus::DownloadingMetadata) << "room for it: it runs at once";
    service->save_running_state();
}

// A torrent checking its files keeps its place in the queue: one behind it that
// is ready first waits instead of taking the only download slot (it would then
// download first). The check itself is never paused, and a torrent paused by the
// user holds no slot while it checks.
TEST_F(Service, ATorrentCheckingItsFilesKeepsItsSlotInQueueOrder) {
    namespace tc = bittorrent::torrent_create;
    auto service = start();
    ASSERT_TRUE(service);
    std::vector<std::string> hashes;
    for (int i = 0; i < 2; ++i) {
        const fs::path data = store.folder() / ("c" + std::to_string(i) + ".bin");
        bittorrent::testing::write_random_file(data, 100'000, 60 + i);
        tc::TorrentCreateOptions create;
        create.source = data;
        create.piece_size = 16384;
        auto bytes = tc::create(create);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        std::vector<std::byte> copy(bytes->begin(), bytes->end());
        auto meta = swarmkeep_bencode::parse_torrent(copy);
        ASSERT_TRUE(meta);
        hashes.push_back(meta->info_hash.to_hex());
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{std::move(copy)}, bs::AddTorrentOptions{}));
    }
    const std::string& first = hashes[0];
    const std::string& second = hashes[1];
    ASSERT_TRUE(bittorrent::testing::wait_until(
        [&] {
            return std::ranges::all_of(hashes, [&](const std::string& h) {
                return fw_test::state_of(*service, h) == bs::TorrentStatus::Downloading;
            });
        },
        30s));
    // The rows as the run loop would see them while the first one still checks.
    const auto first_checking = [&] {
        auto rows = service->torrents(service->labels());
        for (auto& row : rows) {
            if (row.info_hash == first) {
                row.state = bs::TorrentStatus::CheckingFiles;
            }
        }
        return rows;
    };
    service->enforce_queue_limits(first_checking(), 0, 1, 0);
    EXPECT_EQ(fw_test::state_of(*service, second), bs::TorrentStatus::DownloadingQueued)
        << "the one behind the check waits for its turn";
    EXPECT_EQ(fw_test::state_of(*service, first), bs::TorrentStatus::Downloading) << "the check is not held";
    service->enforce_queue_limits(service->torrents(service->labels()), 0, 1, 0);
    EXPECT_EQ(fw_test::state_of(*service, second), bs::TorrentStatus::DownloadingQueued);

    service->pause(first);
    service->enforce_queue_limits(first_checking(), 0, 1, 0);
    EXPECT_EQ(fw_test::state_of(*service, second), bs::TorrentStatus::Downloading)
        << "a paused torrent's check holds no slot";
    service->save_running_state();
}

// Three real downloads from one slow seeder with one download slot, the queue
// enforced as the run loop does it: never two at once, and in queue order.
TEST_F(Service, OneDownloadSlotTakesThreeTorrentsOneAfterAnotherInQueueOrder) {
    namespace tc = bittorrent::torrent_create;
    const fs::path seed_dir = store.folder() / "seed";
    bittorrent::testing::Engines engines{seed_dir};
    auto options = bittorrent::testing::loopback_session_options();
    // About two seconds per torrent, so that each one is seen downloading.
    options.ratelimits.upload_bps = 512 * 1024;
    auto seeder = engines.start(options);
    ASSERT_TRUE(seeder);
    tracker_test::OnePeerTracker tracker(seeder->listen_addr()->port());

    std::vector<std::string> order;
    std::vector<std::vector<std::byte>> files;
    for (int i = 0; i < 3; ++i) {
        const fs::path data = seed_dir / ("q" + std::to_string(i) + ".bin");
        bittorrent::testing::write_random_file(data, 1 << 20, 40 + i);
        tc::TorrentCreateOptions create;
        create.source = data;
        create.piece_size = 65536;
        create.trackers = {tracker.url()};
        auto bytes = tc::create(create);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        std::vector<std::byte> copy(bytes->begin(), bytes->end());
        auto meta = swarmkeep_bencode::parse_torrent(copy);
        ASSERT_TRUE(meta);
        order.push_back(meta->info_hash.to_hex());
        auto shared = std::make_shared<const swarmkeep_bencode::ByteBuffer>(std::move(*bytes));
        ASSERT_TRUE(engines.add(*seeder, swarmkeep::session::AddTorrentFileBytes{shared}, seed_dir, true));
        files.push_back(std::move(copy));
    }
    ASSERT_TRUE(bittorrent::testing::wait_until(
        [&] {
            return seeder->torrents().size() == 3 && std::ranges::all_of(seeder->torrents(), [](const auto& entry) {
                       return bittorrent::testing::finished(entry.second);
                   });
        },
        30s));

    auto service = start();
    ASSERT_TRUE(service);
    // Adds finish in any order and take queue places as they finish: one at a time.
    // The queue runs meanwhile too, as the run loop's does: on a loaded machine the
    // adds can take longer than a torrent's download, which would otherwise finish
    // unqueued.
    for (std::size_t i = 0; i < files.size(); ++i) {
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{std::move(files[i])}, bs::AddTorrentOptions{}));
        ASSERT_TRUE(bittorrent::testing::wait_until(
            [&] {
                service->enforce_queue_limits(0, 1, 0);
                return service->torrent(order[i]).has_value();
            },
            30s));
    }
    std::vector<std::string> completed;
    std::size_t most_at_once = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (completed.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        const auto before = service->torrents(service->labels());
        service->enforce_queue_limits(0, 1, 0);
        // A torrent still checking its files is no candidate yet; count only the
        // passes that saw every torrent in a settled state.
        const bool settled =
            std::ranges::none_of(before, [](const auto& row) { return row.state == bs::TorrentStatus::CheckingFiles; });
        std::size_t downloading = 0;
        for (const auto& row : service->torrents(service->labels())) {
            downloading += row.state == bs::TorrentStatus::Downloading ? 1 : 0;
            if (row.state == bs::TorrentStatus::Uploading &&
                std::ranges::find(completed, row.info_hash) == completed.end()) {
                completed.push_back(row.info_hash);
            }
        }
        if (settled) {
            most_at_once = std::max(most_at_once, downloading);
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(completed, order);
    EXPECT_EQ(most_at_once, 1u);
    for (int i = 0; i < 3; ++i) {
        const std::string name = "q" + std::to_string(i) + ".bin";
        EXPECT_EQ(bittorrent::testing::read_file(store.folder() / "downloads" / name),
                  bittorrent::testing::read_file(seed_dir / name))
            << name;
    }
    service->save_running_state();
}

TEST_F(Service, QueueMovesAreStoredAsDensePositions) {
    auto service = start();
    ASSERT_TRUE(service);
    for (const char c : {'4', '5', '6'}) {
        EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet(c)}, bs::AddTorrentOptions{.start = false}));
    }
    service->queue_move(hash('6'), bs::QueueMove::Top);
    service->queue_move(hash('4'), bs::QueueMove::Down);
    std::map<std::string, std::int64_t> stored;
    auto rows = core::database::list_torrents(store.config().database());
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) {
        stored[row.info_hash] = row.queue_position;
    }
    EXPECT_EQ(stored, (std::map<std::string, std::int64_t>{{hash('6'), 0}, {hash('5'), 1}, {hash('4'), 2}}));
    service->save_running_state();
}

// A selection moved by one step: it keeps its order whatever order it is given
// in, a block of neighbours moves as one, and the queue is stored as it shows.
struct SelectionMove {
    std::string name;
    // The torrents, by the letter of their hash, queued "abcdef" before the move.
    std::string selected;
    bs::QueueMove move;
    std::string order_after;
};

void PrintTo(const SelectionMove& c, std::ostream* os) { *os << c.name; }

class QueueMoveOfASelection : public Service, public ::testing::WithParamInterface<SelectionMove> {};

TEST_P(QueueMoveOfASelection, MovesAsOneAndIsStoredSo) {
    const SelectionMove& c = GetParam();
    const std::string before = "abcdef";
    auto service = start();
    ASSERT_TRUE(service);
    for (const char letter : before) {
        ASSERT_TRUE(service->add_torrent(bs::Magnet{magnet(letter)}, bs::AddTorrentOptions{.start = false}));
    }
    std::vector<std::string> selection;
    for (const char letter : c.selected) {
        selection.push_back(hash(letter));
    }
    service->queue_move(selection, c.move);

    std::string shown(before.size(), '?');
    std::string stored(before.size(), '?');
    for (const char letter : before) {
        const auto row = service->torrent(hash(letter));
        ASSERT_TRUE(row);
        ASSERT_LT(row->queue_position, std::ssize(before));
        shown[static_cast<std::size_t>(row->queue_position)] = letter;
    }
    auto rows = core::database::list_torrents(store.config().database());
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) {
        ASSERT_GE(row.queue_position, 0);
        ASSERT_LT(row.queue_position, std::ssize(before));
        stored[static_cast<std::size_t>(row.queue_position)] = row.info_hash.front();
    }
    EXPECT_EQ(shown, c.order_after);
    EXPECT_EQ(stored, c.order_after);
    service->save_running_state();
}

INSTANTIATE_TEST_SUITE_P(Steps, QueueMoveOfASelection,
                         testing::Values(SelectionMove{"NeighboursToTheTop", "de", bs::QueueMove::Top, "deabcf"},
                                         SelectionMove{"NeighboursUp", "de", bs::QueueMove::Up, "abdecf"},
                                         SelectionMove{"NeighboursDown", "cd", bs::QueueMove::Down, "abecdf"},
                                         SelectionMove{"NeighboursToTheBottom", "cd", bs::QueueMove::Bottom, "abefcd"},
                                         SelectionMove{"WithGapsToTheTop", "bdf", bs::QueueMove::Top, "bdface"},
                                         SelectionMove{"WithAGapUp", "bd", bs::QueueMove::Up, "badcef"},
                                         SelectionMove{"WithAGapDown", "ce", bs::QueueMove::Down, "abdcfe"},
                                         SelectionMove{"WithGapsToTheBottom", "ace", bs::QueueMove::Bottom, "bdface"},
                                         SelectionMove{"GivenOutOfOrderToTheTop", "ec", bs::QueueMove::Top, "ceabdf"},
                                         SelectionMove{"GivenOutOfOrderDown", "dc", bs::QueueMove::Down, "abecdf"},
                                         SelectionMove{"UpWithABlockAtTheHead", "abd", bs::QueueMove::Up, "abdcef"},
                                         SelectionMove{"DownWithABlockAtTheTail", "cef", bs::QueueMove::Down, "abdcef"},
                                         SelectionMove{"AlreadyAtTheTop", "ba", bs::QueueMove::Top, "abcdef"},
                                         SelectionMove{"OneUp", "c", bs::QueueMove::Up, "acbdef"},
                                         SelectionMove{"OneUnknownBesideAKnown", "9e", bs::QueueMove::Bottom,
                                                       "abcdfe"}),
                         [](const testing::TestParamInfo<SelectionMove>& param) { return param.param.name; });

// A start numbers the stored queue densely again, in its order: gaps and ties left
// by an older run (or another tool) are closed in the rows as well.
TEST_F(Service, AStartStoresTheQueueDenseInItsOrder) {
    const auto db = store.config().database();
    const auto stored = [&] {
        std::map<std::string, std::int64_t> out;
        if (auto rows = core::database::list_torrents(db)) {
            for (const auto& row : *rows) {
                out[row.info_hash] = row.queue_position;
            }
        }
        return out;
    };
    {
        auto service = start();
        ASSERT_TRUE(service);
        for (const char c : {'4', '5', '6'}) {
            EXPECT_TRUE(service->add_torrent(bs::Magnet{magnet(c)}, bs::AddTorrentOptions{.start = false}));
        }
        service->save_running_state();
    }
    ASSERT_TRUE(core::database::set_queue_positions(db, {{hash('4'), 9}, {hash('5'), 0}, {hash('6'), 5}}));
    auto again = start();
    ASSERT_TRUE(again);
    EXPECT_EQ(stored(), (std::map<std::string, std::int64_t>{{hash('5'), 0}, {hash('6'), 1}, {hash('4'), 2}}));
    again->save_running_state();
    again.reset();

    // Already dense: the next start keeps them.
    auto third = start();
    ASSERT_TRUE(third);
    EXPECT_EQ(stored(), (std::map<std::string, std::int64_t>{{hash('5'), 0}, {hash('6'), 1}, {hash('4'), 2}}));
    third->save_running_state();
}

TEST_F(Service, UnreadableBlockListIsLeftOutAndTheStartGoesOn) {
    const auto config = store.config();
    core::configuration::set_bool(config, "ipfilter.enabled", true);
    core::configuration::set_string(config, "ipfilter.file_path", "http://127.0.0.1:1/blocklist.txt");
    auto service = start();
    EXPECT_TRUE(service);
    if (service) {
        service->save_running_state();
    }
}

}  // namespace

namespace {

// A seeded torrent in the engine, for the rebuild tests.
class Rebuild : public Service {
protected:
    void SetUp() override {
        if (!bittorrent::testing::have_program("mktorrent")) {
            GTEST_SKIP() << "mktorrent is not installed";
        }
        bittorrent::testing::write_random_file(store.folder() / "downloads" / "x.bin", 300'000, 7);
        const fs::path file = store.folder() / "x.torrent";
        const auto made =
            bittorrent::testing::run_program({"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/a", "-o",
                                              file.string(), (store.folder() / "downloads" / "x.bin").string()});
        ASSERT_EQ(made.exit_code, 0) << made.output;
        const auto bytes = bittorrent::testing::read_file(file);
        auto meta = swarmkeep_bencode::parse_torrent(bytes);
        ASSERT_TRUE(meta);
        info_hash = meta->info_hash.to_hex();
        service = start();
        ASSERT_TRUE(service);
        events.emplace(service->subscribe());
        ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bytes}, bs::AddTorrentOptions{}));
        ASSERT_TRUE(wait_until_seeding(service->service()->engine()));
    }
    void TearDown() override {
        if (service) {
            service->save_running_state();
        }
    }

    bool wait_until_seeding(const bs::EnginePtr& engine) {
        for (int i = 0; i < 300; ++i) {
            if (service->service()->engine() == engine) {
                if (auto row = service->torrent(info_hash); row && row->state == bs::TorrentStatus::Uploading) {
                    return true;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        const auto row = service->torrent(info_hash);
        std::string seen;
        while (auto e = events->try_receive()) {
            if (const auto* error = std::get_if<bs::event::Error>(&*e)) {
                seen += error->message.log_text() + "; ";
            }
        }
        ADD_FAILURE() << "not seeding: " << (row ? static_cast<int>(row->state) : -1) << " " << seen;
        return false;
    }
    // One more seeding torrent, after the others in the queue; its info hash,
    // empty (with a failure) when it does not seed.
    std::string add_seeding(const std::string& name) {
        const fs::path data = store.folder() / "downloads" / (name + ".bin");
        bittorrent::testing::write_random_file(data, 200'000, 11);
        const fs::path file = store.folder() / (name + ".torrent");
        const auto made = bittorrent::testing::run_program(
            {"mktorrent", "-l", "15", "-a", "http://127.0.0.1:1/a", "-o", file.string(), data.string()});
        EXPECT_EQ(made.exit_code, 0) << made.output;
        const auto bytes = bittorrent::testing::read_file(file);
        const auto meta = swarmkeep_bencode::parse_torrent(bytes);
        if (!meta || !service->add_torrent(bs::TorrentFile{bytes}, bs::AddTorrentOptions{})) {
            ADD_FAILURE() << "cannot add " << name;
            return {};
        }
        const std::string hash = meta->info_hash.to_hex();
        const auto row = bittorrent::testing::wait_for_row(
            *service, hash, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; }, 30s);
        EXPECT_TRUE(row && row->state == bs::TorrentStatus::Uploading) << name << " does not seed";
        return row && row->state == bs::TorrentStatus::Uploading ? hash : std::string();
    }
    bs::EnginePtr wait_for_new_engine(const bs::EnginePtr& old) {
        for (int i = 0; i < 200; ++i) {
            if (auto now = service->service()->engine(); now != old) {
                return now;
            }
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }
    void set_listen_port(std::uint16_t port) {
        const auto db = store.config().database();
        const auto rows = core::database::list_listen_interfaces(db);
        ASSERT_TRUE(rows && !rows->empty());
        ASSERT_TRUE(core::database::upsert_listen_interface(db, rows->front().id, "0.0.0.0", port));
    }

    std::string info_hash;
    std::shared_ptr<bs::Session> service;
    std::optional<bs::EventReceiver> events;
};

// A restart looks once at the engine's torrents: the row of the torrent it
// restored and that of a magnet link still waiting for its metadata stay, and so
// does the row of a torrent it did not bring back (it may come back, and its row
// is all that is left of its label and limits), unlisted, keeping its place.
TEST_F(Rebuild, ARestartKeepsEveryRowAndListsTheTorrentsItRestored) {
    ASSERT_TRUE(service->add_torrent(bs::Magnet{magnet('a')}, bs::AddTorrentOptions{.start = false}));
    const auto db = store.config().database();
    // At the top of the queue: were its record kept, the others would move down.
    ASSERT_TRUE(core::database::insert_torrent(db, hash('3'), std::nullopt, std::chrono::system_clock::now(), true));
    service->save_running_state();
    service.reset();
    service = start();
    ASSERT_TRUE(service);
    auto rows = core::database::list_info_hashes(db);
    ASSERT_TRUE(rows);
    std::ranges::sort(*rows);
    auto expected = std::vector<std::string>{hash('a'), hash('3'), info_hash};
    std::ranges::sort(expected);
    EXPECT_EQ(*rows, expected);
    EXPECT_TRUE(service->contains(info_hash));
    EXPECT_TRUE(service->contains(hash('a')));
    EXPECT_FALSE(service->contains(hash('3')));
    const auto row = service->torrent(info_hash);
    ASSERT_TRUE(row);
    const auto magnet_row = service->torrent(hash('a'));
    ASSERT_TRUE(magnet_row);
    EXPECT_EQ(row->queue_position + 1, magnet_row->queue_position);
    EXPECT_EQ(service->torrents(service->labels()).size(), 2U);
    const auto positions = core::database::list_torrents(db);
    ASSERT_TRUE(positions);
    std::map<std::string, std::int64_t> stored;
    for (const auto& r : *positions) {
        stored[r.info_hash] = r.queue_position;
    }
    EXPECT_EQ(stored, (std::map<std::string, std::int64_t>{{hash('3'), 0}, {info_hash, 1}, {hash('a'), 2}}));
}

// A run that ended between the engine's store of an add and the service's rows
// leaves a torrent the engine restores without a row: the start gives it one,
// dated by the engine's store of it, and the date stays from start to start.
TEST_F(Rebuild, ATorrentRestoredWithoutARowGetsOneDatedByItsAdd) {
    service->save_running_state();
    service.reset();
    const auto db = store.config().database();
    ASSERT_TRUE(core::database::delete_torrent(db, info_hash));
    // The engine stored it a while ago.
    const fs::path metainfo = store.folder() / "session" / (info_hash + ".torrent");
    const std::int64_t stored_at = 1'600'000'000;
    const struct timespec times[2] = {{stored_at, 0}, {stored_at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, metainfo.c_str(), times, 0), 0);
    for (int start_count = 0; start_count < 2; ++start_count) {
        service = start();
        ASSERT_TRUE(service);
        const auto rows = core::database::list_torrents(db);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1U);
        EXPECT_EQ(rows->front().info_hash, info_hash);
        EXPECT_EQ(rows->front().added_on, stored_at) << "start " << start_count;
        EXPECT_TRUE(service->torrent(info_hash));
        service->save_running_state();
        service.reset();
    }
    service = start();
}

TEST_F(Rebuild, NewListenPortRebuildsTheEngineWithTheTorrentStillRunning) {
    const auto old = service->service()->engine();
    set_listen_port(tracker_test::detail::free_port());
    service->apply_settings(store.folder(), store.config());
    const auto fresh = wait_for_new_engine(old);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(wait_until_seeding(fresh));
    EXPECT_EQ(service->torrents(service->labels()).size(), 1U);
}

// Holds the move of the first file of that name at the file, until released.
class HeldFileMove {
public:
    explicit HeldFileMove(std::string name) {
        bs::hold_file_moves([this, name = std::move(name), released = m_release.get_future().share()](
                                const fs::path& source, const fs::path&) {
            if (source.filename() != name || m_taken.exchange(true)) {
                return;
            }
            m_inside = true;
            m_reached.set_value();
            (void)released.wait_for(60s);
            m_inside = false;
        });
    }
    HeldFileMove(const HeldFileMove&) = delete;
    HeldFileMove& operator=(const HeldFileMove&) = delete;
    ~HeldFileMove() {
        release();
        for (int i = 0; i < 600 && m_inside; ++i) {
            std::this_thread::sleep_for(100ms);
        }
        bs::hold_file_moves(nullptr);
    }
    [[nodiscard]] bool reached() { return m_reached_at.wait_for(60s) == std::future_status::ready; }
    void release() {
        if (!std::exchange(m_released, true)) {
            m_release.set_value();
        }
    }

private:
    std::promise<void> m_reached;
    std::future<void> m_reached_at = m_reached.get_future();
    std::promise<void> m_release;
    bool m_released = false;
    std::atomic<bool> m_taken{false};
    std::atomic<bool> m_inside{false};
};

// Settings applied while a move is under way: the engine is rebuilt once the move
// has put the torrent back, so that the torrent comes back in the new engine, at
// its new place, with its row, once; a move and a removal with data asked while
// the rebuild waits run on the new engine. The session folder written last holds
// them all so: a restart finds each where it was left.
TEST_F(Rebuild, SettingsAppliedDuringAMoveRebuildOnceTheMoveIsDone) {
    const std::string moved_later = add_seeding("y");
    const std::string removed = add_seeding("z");
    ASSERT_FALSE(moved_later.empty());
    ASSERT_FALSE(removed.empty());
    core::Label films;
    films.name = "Films";
    ASSERT_TRUE(core::database::upsert_label(store.config().database(), films));
    ASSERT_TRUE(service->set_label(info_hash, service->label_id_by_name("Films")));
    const fs::path target = store.folder() / "moved";
    const fs::path later_target = store.folder() / "moved-later";
    // The moves asked while the rebuild waited start once the new engine runs,
    // a moment after it is there: each torrent is waited for at its new place.
    const auto where = [&](const std::string& hash, const fs::path& expected) -> std::optional<fs::path> {
        const auto row = bittorrent::testing::wait_for_row(
            *service, hash,
            [&](const bs::TorrentSummary& r) {
                return r.state == bs::TorrentStatus::Uploading && fs::path(r.save_path) == expected;
            },
            60s);
        if (!row || row->state != bs::TorrentStatus::Uploading) {
            return std::nullopt;
        }
        return fs::path(row->save_path);
    };
    const auto in_engine = [&](const std::string& hash) {
        return std::ranges::count_if(service->service()->engine()->torrents(),
                                     [&](const auto& entry) { return entry.second.info_hash().to_hex() == hash; });
    };
    const auto check = [&] {
        EXPECT_EQ(where(info_hash, target), target);
        EXPECT_EQ(where(moved_later, later_target), later_target);
        EXPECT_EQ(in_engine(info_hash), 1);
        EXPECT_EQ(in_engine(moved_later), 1);
        const auto row = service->torrent(info_hash);
        EXPECT_TRUE(row && row->label == "Films");
        EXPECT_TRUE(fs::exists(target / "x.bin"));
        EXPECT_TRUE(fs::exists(later_target / "y.bin"));
        EXPECT_TRUE(bittorrent::testing::wait_until([&] { return !service->contains(removed); }, 60s));
        EXPECT_FALSE(fs::exists(store.folder() / "downloads" / "z.bin"));
        EXPECT_EQ(service->torrents(service->labels()).size(), 2U);
    };
    {
        const auto old = service->service()->engine();
        HeldFileMove held("x.bin");
        service->move_storage(info_hash, target.string());
        ASSERT_TRUE(held.reached());
        const swarmkeep::log::Capture capture;
        set_listen_port(tracker_test::detail::free_port());
        service->apply_settings(store.folder(), store.config());
        // The rebuild either went ahead or waits for the move.
        ASSERT_TRUE(bittorrent::testing::wait_until(
            [&] {
                return capture.contains(swarmkeep::log::Level::info, "session rebuilt with new settings") ||
                       capture.contains(swarmkeep::log::Level::info, "before the engine is rebuilt");
            },
            60s));
        service->move_storage(moved_later, later_target.string());
        service->remove_torrent(removed, true);
        held.release();
        ASSERT_TRUE(wait_for_new_engine(old));
    }
    check();
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(store.folder() / "session")) {
        if (entry.path().extension() == ".operation") {
            left.push_back(entry.path());
        }
    }
    EXPECT_EQ(left, std::vector<fs::path>{});

    service->save_running_state();
    service.reset();
    service = start();
    ASSERT_TRUE(service);
    check();
}

// A folder rename asked while a rebuild waits for a move is refused with the
// reason, since its caller waits for the answer; the torrent stays as it was.
TEST_F(Rebuild, AFolderRenameWhileTheEngineIsRebuiltIsRefusedWithTheReason) {
    const std::string other = add_seeding("w");
    ASSERT_FALSE(other.empty());
    const auto old = service->service()->engine();
    HeldFileMove held("x.bin");
    service->move_storage(info_hash, (store.folder() / "moved").string());
    ASSERT_TRUE(held.reached());
    const swarmkeep::log::Capture capture;
    set_listen_port(tracker_test::detail::free_port());
    service->apply_settings(store.folder(), store.config());
    ASSERT_TRUE(bittorrent::testing::wait_until(
        [&] { return capture.contains(swarmkeep::log::Level::info, "before the engine is rebuilt"); }, 60s));
    EXPECT_EQ(
        service->rename_folder(other, "Renamed"),
        std::unexpected(std::string("the engine is being restarted with new settings; try again when that is done")));
    held.release();
    ASSERT_TRUE(wait_for_new_engine(old));
    const auto row = bittorrent::testing::wait_for_row(
        *service, other, [](const bs::TorrentSummary& r) { return r.state == bs::TorrentStatus::Uploading; }, 60s);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, bs::TorrentStatus::Uploading);
    EXPECT_EQ(fs::path(row->save_path), store.folder() / "downloads");
    EXPECT_TRUE(fs::exists(store.folder() / "downloads" / "w.bin"));
}

// A restore (at start, or after a rebuild) resumes the torrents it lists once the
// engine holds them, unless the user paused one meanwhile: that one stays paused.
TEST_F(Rebuild, ARestoreResumesWhatItListsUnlessTheUserPausedItMeanwhile) {
    struct Case {
        const char* name;
        bool paused_meanwhile;
        bs::TorrentStatus after;
    };
    for (const Case c : {Case{"listed", false, bs::TorrentStatus::Uploading},
                         Case{"paused meanwhile", true, bs::TorrentStatus::UploadingPaused}}) {
        SCOPED_TRACE(c.name);
        service->pause(info_hash);
        ASSERT_EQ(fw_test::state_of(*service, info_hash), bs::TorrentStatus::UploadingPaused);
        const auto running = std::make_shared<bs::RunningState>();
        running->restore({info_hash});
        if (c.paused_meanwhile) {
            running->forget(info_hash);
        }
        bs::Service& inner = *service->service();
        inner.block_on(bs::restore_running_torrents(
            inner.engine(), {info_hash}, swarmkeep::runtime::CancellationToken{}, nullptr, nullptr, running));
        EXPECT_TRUE(running->restoring.empty());
        EXPECT_TRUE(
            bittorrent::testing::wait_until([&] { return fw_test::state_of(*service, info_hash) == c.after; }, 30s));
    }
}

// How many download completions of the torrent the receiver holds now.
int completions_of(bs::EventReceiver& events, const std::string& hash) {
    int n = 0;
    while (auto e = events.try_receive()) {
        if (const auto* done = std::get_if<bs::event::DownloadComplete>(&*e); done && done->info_hash == hash) {
            ++n;
        }
    }
    return n;
}

// A setting only the window reads changes nothing the engine holds: the seed keeps
// its engine, its live run and the leecher it serves. Applied next, a new listen
// port does rebuild, and the first new engine is the one with that port.
TEST_F(Rebuild, ADisplaySettingAppliesWithoutARebuildAndTheSeedKeepsItsPeer) {
    if (!bittorrent::testing::have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    const auto old = service->service()->engine();
    const auto listening = old->listen_addr();
    ASSERT_TRUE(listening);
    tracker_test::OnePeerTracker tracker(listening->port());
    bittorrent::testing::Child leecher;
    const fs::path leech = store.folder() / "leech";
    fs::create_directories(leech);
    auto args = bittorrent::testing::aria2_args(leech, tracker_test::detail::free_port());
    args.insert(args.end(), {"--bt-tracker=" + tracker.url(), "--max-download-limit=4K", "--seed-time=0",
                             (store.folder() / "x.torrent").string()});
    ASSERT_TRUE(leecher.start(args, leech / "aria2c.log"));
    const auto peers = [&] {
        const auto live = service->service()->find_torrent(info_hash).live();
        return live ? live->live_peers : 0;
    };
    ASSERT_TRUE(bittorrent::testing::wait_until([&] { return peers() > 0; }, 60s))
        << bittorrent::testing::read_text(leech / "aria2c.log");
    const auto serial = service->service()->find_torrent(info_hash).live_serial();
    ASSERT_TRUE(serial);

    core::settings::ui::speed_in_title.set(store.config(), true);
    service->apply_settings(store.folder(), store.config());
    // A rebuild stops the old engine within a second and swaps in the new one.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(service->service()->engine(), old);
    }
    EXPECT_EQ(service->service()->find_torrent(info_hash).live_serial(), serial);
    EXPECT_GT(peers(), 0U);
    EXPECT_TRUE(wait_until_seeding(old));

    const auto port = tracker_test::detail::free_port();
    set_listen_port(port);
    service->apply_settings(store.folder(), store.config());
    const auto fresh = wait_for_new_engine(old);
    ASSERT_TRUE(fresh);
    const auto now_listening = fresh->listen_addr();
    ASSERT_TRUE(now_listening);
    EXPECT_EQ(now_listening->port(), port);
}

// A rebuild resumes every torrent where it was: the seed seeds on without a byte
// fetched or a second completion, and a torrent half downloaded, its last pieces
// verified just before, fetches only what it missed and completes once.
TEST_F(Rebuild, ARebuildKeepsEveryVerifiedPieceOfEachTorrent) {
    if (!bittorrent::testing::have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    const fs::path seed_folder = store.folder() / "seeder";
    fs::create_directories(seed_folder);
    constexpr std::size_t size = 6u << 20;
    bittorrent::testing::write_random_file(seed_folder / "p.bin", size, 23);
    const auto aria2_port = tracker_test::detail::free_port();
    tracker_test::OnePeerTracker tracker(aria2_port);
    const fs::path file = store.folder() / "p.torrent";
    const auto made = bittorrent::testing::run_program(
        {"mktorrent", "-l", "16", "-a", tracker.url(), "-o", file.string(), (seed_folder / "p.bin").string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const auto bytes = bittorrent::testing::read_file(file);
    const auto meta = swarmkeep_bencode::parse_torrent(bytes);
    ASSERT_TRUE(meta);
    const std::string partway = meta->info_hash.to_hex();
    bittorrent::testing::Child seeder;
    auto args = bittorrent::testing::aria2_args(seed_folder, aria2_port);
    args.insert(args.end(),
                {"--seed-ratio=0", "--check-integrity=true", "--max-overall-upload-limit=512K", file.string()});
    ASSERT_TRUE(seeder.start(args, seed_folder / "aria2c.log"));
    ASSERT_TRUE(
        bittorrent::testing::wait_until([&] { return bittorrent::testing::accepts_connections(aria2_port); }, 60s));
    bs::AddTorrentOptions options;
    options.save_path = (store.folder() / "partway").string();
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{bytes}, options));
    const auto old = service->service()->engine();
    const auto progress_in = [](const bs::EnginePtr& engine, const std::string& hash) -> std::uint64_t {
        for (const auto& [id, torrent] : engine->torrents()) {
            if (torrent.info_hash().to_hex() == hash) {
                return torrent.progress().progress_bytes;
            }
        }
        return 0;
    };
    ASSERT_TRUE(bittorrent::testing::wait_until([&] { return progress_in(old, partway) >= size / 3; }, 90s))
        << bittorrent::testing::read_text(seed_folder / "aria2c.log");
    EXPECT_EQ(completions_of(*events, partway), 0);

    set_listen_port(tracker_test::detail::free_port());
    service->apply_settings(store.folder(), store.config());
    const auto fresh = wait_for_new_engine(old);
    ASSERT_TRUE(fresh);
    // The old engine is stopped: what it holds is what it had verified.
    const std::uint64_t kept = progress_in(old, partway);
    ASSERT_GT(kept, 0U);
    ASSERT_LT(kept, size) << "the download ended before the rebuild";
    EXPECT_TRUE(wait_until_seeding(fresh));
    ASSERT_TRUE(bittorrent::testing::wait_until(
        [&] {
            const auto row = service->torrent(partway);
            return row && row->state == bs::TorrentStatus::Uploading;
        },
        120s))
        << bittorrent::testing::read_text(seed_folder / "aria2c.log");
    const auto stats = service->service()->find_torrent(partway).stats();
    ASSERT_TRUE(stats.live);
    EXPECT_EQ(stats.live->downloaded_and_checked_bytes, size - kept);
    const auto seed_stats = service->service()->find_torrent(info_hash).stats();
    EXPECT_EQ(seed_stats.live ? seed_stats.live->downloaded_and_checked_bytes : 0U, 0U);
    // The watcher tells a completion on its next pass.
    int seed_done = 0;
    int partway_done = 0;
    EXPECT_TRUE(bittorrent::testing::wait_until(
        [&] {
            while (auto e = events->try_receive()) {
                if (const auto* done = std::get_if<bs::event::DownloadComplete>(&*e)) {
                    seed_done += done->info_hash == info_hash ? 1 : 0;
                    partway_done += done->info_hash == partway ? 1 : 0;
                }
            }
            return partway_done > 0;
        },
        30s));
    EXPECT_EQ(seed_done, 0);
    EXPECT_EQ(partway_done, 1);
}

TEST_F(Rebuild, FailedRebuildBringsThePreviousEngineBackAndSaysWhy) {
    const auto old = service->service()->engine();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v6(), 0});
    set_listen_port(taken.local_endpoint().port());
    service->apply_settings(store.folder(), store.config());
    const auto back = wait_for_new_engine(old);
    ASSERT_TRUE(back);
    EXPECT_TRUE(wait_until_seeding(back));
    bool reported = false;
    while (auto e = events->try_receive()) {
        if (const auto* error = std::get_if<bs::event::Error>(&*e)) {
            reported = reported || error->message.key == "error_apply_settings_failed";
        }
    }
    EXPECT_TRUE(reported);
}

// The same address stored while the engine runs is refused as strict mode
// refuses: the running engine stays as it is, and the user is told why.
TEST_F(Rebuild, AListenAddressThatIsNoneLeavesTheRunningEngineAlone) {
    const auto old = service->service()->engine();
    const auto db = store.config().database();
    const auto rows = core::database::list_listen_interfaces(db);
    ASSERT_TRUE(rows && !rows->empty());
    ASSERT_TRUE(core::database::upsert_listen_interface(db, rows->front().id, "999.1.1.1", rows->front().port));
    service->apply_settings(store.folder(), store.config());
    EXPECT_EQ(service->service()->engine(), old);
    bool reported = false;
    while (auto e = events->try_receive()) {
        if (const auto* error = std::get_if<bs::event::Error>(&*e)) {
            reported = reported || error->message.log_text().starts_with("the listen address \"999.1.1.1\" is not");
        }
    }
    EXPECT_TRUE(reported);
    ASSERT_TRUE(core::database::upsert_listen_interface(db, rows->front().id, "0.0.0.0", rows->front().port));
}

TEST_F(Rebuild, StrictRefusalLeavesTheRunningEngineAlone) {
    const auto old = service->service()->engine();
    core::configuration::set_i64(store.config(), "libtorrent.proxy_type", 0);
    service->apply_settings(store.folder(), store.config());
    EXPECT_EQ(service->service()->engine(), old);
    bool reported = false;
    while (auto e = events->try_receive()) {
        if (const auto* error = std::get_if<bs::event::Error>(&*e)) {
            reported = reported ||
                       error->message == bs::UserMessage::literal(
                                             "strict mode is on but no proxy and no network interface are configured");
        }
    }
    EXPECT_TRUE(reported);
}

}  // namespace

namespace {

TEST_F(Rebuild, RecheckBringsTheTorrentBackSeedingAfterCheckingItsData) {
    const auto bitfield = store.folder() / "session" / (info_hash + ".bitv");
    service->recheck(info_hash);
    // Gone for a moment, then back and checked.
    EXPECT_TRUE(wait_until_seeding(service->service()->engine()));
    EXPECT_TRUE(fs::exists(bitfield));
}

// The edited trackers come back in their tiers, not the torrent file's own.
TEST_F(Rebuild, RecheckKeepsTheStoredTrackerTiers) {
    const core::database::TrackerTiers tiers{{"http://127.0.0.1:1/a"},
                                             {"http://127.0.0.1:2/b", "http://127.0.0.1:3/c"}};
    ASSERT_TRUE(core::database::replace_trackers(store.config().database(), info_hash, tiers));
    const auto id = swarmkeep_bencode::Id20::from_hex(info_hash);
    ASSERT_TRUE(id);
    const auto engine = service->service()->engine();
    ASSERT_NE(engine->tracker_tiers_of(*id), tiers);
    service->recheck(info_hash);
    // The re-add stores the torrent's tiers as it adds it back.
    for (int i = 0; i < 300 && engine->tracker_tiers_of(*id) != tiers; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(engine->tracker_tiers_of(*id), tiers);
    ASSERT_TRUE(wait_until_seeding(engine));
    const auto trackers = service->service()->find_torrent(info_hash).trackers();
    EXPECT_EQ(trackers,
              (std::set<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b", "http://127.0.0.1:3/c"}));
}

TEST_F(Rebuild, RecheckOfAPausedTorrentKeepsItPausedAndItsFileSelection) {
    // An explicit selection, which a re-add without it would turn back into "every file".
    ASSERT_TRUE(service->service()->block_on(
        service->service()->engine()->update_only_files(service->service()->find_torrent(info_hash), {0})));
    ASSERT_TRUE(service->service()->find_torrent(info_hash).only_files());
    service->pause(info_hash);
    ASSERT_TRUE(service->torrent(info_hash));
    EXPECT_EQ(service->torrent(info_hash)->state, bs::TorrentStatus::UploadingPaused);
    const auto selected = service->service()->find_torrent(info_hash).only_files();
    const auto bitfield_after = store.folder() / "session" / (info_hash + ".bitv");
    service->recheck(info_hash);
    std::this_thread::sleep_for(300ms);
    std::optional<bs::TorrentSummary> row;
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(100ms);
        row = service->torrent(info_hash);
        if (row && row->state == bs::TorrentStatus::UploadingPaused && fs::exists(bitfield_after)) {
            break;
        }
    }
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, bs::TorrentStatus::UploadingPaused);
    EXPECT_EQ(service->service()->find_torrent(info_hash).only_files(), selected);
}

// A torrent that a re-add has taken out of the engine is still the service's:
// listed at its place with the row it had, checking, known by its info hash,
// and told to nobody as gone and back; a pause asked meanwhile is done once it
// is back instead of being dropped.
TEST_F(Rebuild, ATorrentBeingReaddedStaysListedAndAPauseMeanwhileIsDoneAfter) {
    const std::string second = add_seeding("y");
    ASSERT_FALSE(second.empty());
    // The watcher has told both torrents before the re-add starts.
    std::set<std::string> announced;
    for (int i = 0; i < 100 && announced.size() < 2; ++i) {
        if (auto e = events->receive_for(100ms)) {
            if (const auto* added = std::get_if<bs::event::TorrentAdded>(&*e)) {
                announced.insert(added->info_hash);
            }
        }
    }
    ASSERT_EQ(announced, (std::set<std::string>{info_hash, second}));
    const auto before = service->torrents(service->labels());
    ASSERT_EQ(before.size(), 2U);
    ASSERT_EQ(before[0].info_hash, info_hash);

    bittorrent::testing::HeldReadd held(*service, info_hash);
    ASSERT_TRUE(held.held());
    const auto during = service->torrents(service->labels());
    ASSERT_EQ(during.size(), 2U);
    EXPECT_EQ(during[0].info_hash, info_hash);
    EXPECT_EQ(during[0].name, before[0].name);
    EXPECT_EQ(during[0].queue_position, before[0].queue_position);
    EXPECT_EQ(during[0].size, before[0].size);
    EXPECT_EQ(during[0].save_path, before[0].save_path);
    EXPECT_EQ(during[0].state, bs::TorrentStatus::CheckingFiles);
    EXPECT_EQ(during[0].download_rate, 0U);
    EXPECT_EQ(during[1].info_hash, second);
    ASSERT_TRUE(service->torrent(info_hash));
    EXPECT_EQ(service->torrent(info_hash)->state, bs::TorrentStatus::CheckingFiles);
    EXPECT_TRUE(service->contains(info_hash));

    service->pause(info_hash);
    // The watcher's passes meanwhile see it out of the engine.
    std::this_thread::sleep_for(1500ms);
    held.release();
    bool paused = false;
    for (int i = 0; i < 300 && !paused; ++i) {
        const auto torrent = service->service()->find_torrent(info_hash);
        paused = torrent && torrent.is_paused();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(paused) << "the pause asked during the re-add is done once it is back";
    EXPECT_EQ(service->torrents(service->labels()).front().info_hash, info_hash);
    // And the watcher's passes since it is back.
    std::this_thread::sleep_for(1500ms);
    while (auto e = events->try_receive()) {
        if (const auto* removed = std::get_if<bs::event::TorrentRemoved>(&*e)) {
            ADD_FAILURE() << "told as removed: " << removed->info_hash;
        } else if (const auto* added = std::get_if<bs::event::TorrentAdded>(&*e)) {
            ADD_FAILURE() << "told as added: " << added->info_hash;
        }
    }
}

// A removal asked during a re-add wins over what else was asked meanwhile.
TEST_F(Rebuild, ARemovalDuringAReaddWinsOverAPauseAskedBeforeIt) {
    {
        bittorrent::testing::HeldReadd held(*service, info_hash);
        ASSERT_TRUE(held.held());
        service->pause(info_hash);
        service->remove_torrent(info_hash, false);
        EXPECT_TRUE(service->contains(info_hash)) << "until the re-add ends";
    }
    for (int i = 0; i < 300 && service->contains(info_hash); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(service->contains(info_hash));
    EXPECT_TRUE(service->torrents(service->labels()).empty());
    EXPECT_TRUE(fs::exists(store.folder() / "downloads" / "x.bin")) << "the files stay";
}

}  // namespace
