// The session.json format: the exact text written, and the strict reader.
#include "session_persistence/json_database.hpp"

#include <string>

#include <gtest/gtest.h>

#include "swarmkeep/base/log.hpp"

namespace {

using swarmkeep::session_persistence::parse_database;
using swarmkeep::session_persistence::serialize_database;
using swarmkeep::session_persistence::SerializedSessionDatabase;
using swarmkeep::session_persistence::SerializedTorrent;
using swarmkeep_bencode::Id20;

// Pins down the saved session text in both directions. One sample database and one literal text
// serve as a pair: the writer must produce the text exactly, and the reader must turn it back into
// equal records. Further tests cover values JSON cannot hold as they are, and a table of small
// documents sets out what the reader accepts or refuses. Most refusal cases build on a helper that
// wraps member text into a single record.
Id20 hash(const char* hex) { return Id20::from_hex(hex).value(); }

constexpr const char* k_hash_a = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* k_hash_b = "fedcba9876543210fedcba9876543210fedcba98";

// The two records differ on purpose: the first has trackers and no file selection, the second has
// no trackers, a selection and a folder name that needs escaping. The ids 0 and 17 show that ids
// need not be consecutive.
SerializedSessionDatabase two_torrents() {
    SerializedSessionDatabase db;
    SerializedTorrent a;
    a.info_hash = hash(k_hash_a);
    a.trackers = swarmkeep::SharedTrackers({"http://t.example/announce", "udp://u.example:80"});
    a.output_folder = "/data/downloads";
    a.is_paused = false;
    db.torrents.emplace(0, a);
    SerializedTorrent b;
    b.info_hash = hash(k_hash_b);
    b.output_folder = "/data/a \"quoted\" \\ name\n";
    b.only_files = std::vector<std::size_t>{0, 2};
    b.is_paused = true;
    db.torrents.emplace(17, b);
    return db;
}

// These are raw strings, so a backslash followed by n is the two-character JSON escape, not a line
// feed. An unset file selection is written as null, while an unset private flag is not written at
// all.
const std::string k_two_torrents_json =
    R"({"torrents":{"0":{"info_hash":"0123456789abcdef0123456789abcdef01234567",)"
    R"("trackers":["http://t.example/announce","udp://u.example:80"],"output_folder":"/data/downloads",)"
    R"("only_files":null,"is_paused":false},)"
    R"("17":{"info_hash":"fedcba9876543210fedcba9876543210fedcba98","trackers":[],)"
    R"("output_folder":"/data/a \"quoted\" \\ name\n","only_files":[0,2],"is_paused":true}}})";

void expect_same(const SerializedTorrent& a, const SerializedTorrent& b) {
    EXPECT_EQ(a.info_hash, b.info_hash);
    EXPECT_EQ(a.trackers.get(), b.trackers.get());
    // Compares the stored bytes. Comparing paths directly goes by component and would treat
    // "/a//b" and "/a/b" as equal.
    EXPECT_EQ(a.output_folder.native(), b.output_folder.native());
    EXPECT_EQ(a.only_files, b.only_files);
    EXPECT_EQ(a.is_paused, b.is_paused);
    EXPECT_EQ(a.is_private, b.is_private);
}

// The comparison is on the whole text, so a changed member order or an added space fails here even
// if the JSON means the same.
TEST(SessionJson, IsWrittenCompactInTheFixedOrder) {
    EXPECT_EQ(serialize_database(two_torrents()), k_two_torrents_json);
}

TEST(SessionJson, ReadsBackWhatItWrote) {
    const auto db = parse_database(k_two_torrents_json);
    ASSERT_TRUE(db.has_value()) << db.error().chain();
    const auto want = two_torrents();
    // Checked with ASSERT so that a wrong count ends the test before the lookups by id.
    ASSERT_EQ(db->torrents.size(), 2u);
    expect_same(db->torrents.at(0), want.torrents.at(0));
    expect_same(db->torrents.at(17), want.torrents.at(17));
    // The text has no member for the torrent's own bytes, so a record read from it reports having
    // none.
    EXPECT_FALSE(db->torrents.at(0).has_torrent_bytes());
}

// An empty database still writes its "torrents" member, because the reader refuses a bare {}.
TEST(SessionJson, AnEmptyDatabase) {
    EXPECT_EQ(serialize_database({}), R"({"torrents":{}})");
    EXPECT_TRUE(parse_database(R"({"torrents":{}})").value().torrents.empty());
}

// A folder that is not UTF-8 is kept byte for byte beside a readable form, so one
// such torrent cannot stop the whole database from being saved.
TEST(SessionJson, AFolderThatIsNotUtf8SurvivesExactly) {
    SerializedSessionDatabase db;
    SerializedTorrent t;
    t.info_hash = hash(k_hash_a);
    // The byte E9 opens a three-byte UTF-8 sequence but a space follows, so the name is invalid.
    // The literal "%41" checks that the percent sign itself gets escaped.
    t.output_folder = std::string("/dl/caf\xE9 %41");
    db.torrents.emplace(3, t);
    const std::string json = serialize_database(db);
    // The readable member has U+FFFD in place of the bad byte. In the raw member E9 becomes %E9,
    // the space %20 and the percent sign %25, so "%41" is stored as "%2541"; left alone it would
    // be read back as "A".
    EXPECT_EQ(json, R"({"torrents":{"3":{"info_hash":"0123456789abcdef0123456789abcdef01234567","trackers":[],)"
                    "\"output_folder\":\"/dl/caf\xEF\xBF\xBD %41\",\"only_files\":null,\"is_paused\":false,"
                    R"("output_folder_raw":"/dl/caf%E9%20%2541"}}})");
    const auto back = parse_database(json);
    ASSERT_TRUE(back.has_value()) << back.error().chain();
    // When both members are present the raw one decides, since the readable one has already lost
    // the byte.
    EXPECT_EQ(back->torrents.at(3).output_folder.native(), std::string("/dl/caf\xE9 %41"));
}

TEST(SessionJson, ThePrivateFlagIsKept) {
    SerializedSessionDatabase db;
    SerializedTorrent t;
    t.info_hash = hash(k_hash_a);
    t.output_folder = "/x";
    t.is_private = true;
    db.torrents.emplace(1, t);
    const std::string json = serialize_database(db);
    // The flag comes straight after "is_paused" and appears only when set, so records of public
    // torrents keep the shorter form.
    EXPECT_NE(json.find(R"("is_paused":false,"is_private":true})"), std::string::npos);
    EXPECT_TRUE(parse_database(json).value().torrents.at(1).is_private);
}

// Only the bad tracker is dropped, with a warning; the record and its valid tracker are still
// saved. Unlike the folder, no raw copy is kept.
TEST(SessionJson, ATrackerThatIsNotUtf8IsLeftOut) {
    SerializedSessionDatabase db;
    SerializedTorrent t;
    t.info_hash = hash(k_hash_a);
    t.output_folder = "/x";
    t.trackers = swarmkeep::SharedTrackers({"http://ok/announce", std::string("http://bad\xFF/announce")});
    db.torrents.emplace(1, t);
    // Must exist before the database is serialized, as the warning is logged during that call.
    swarmkeep::log::Capture capture;
    const std::string json = serialize_database(db);
    EXPECT_NE(json.find(R"("trackers":["http://ok/announce"])"), std::string::npos);
    EXPECT_TRUE(capture.contains(swarmkeep::log::Level::warn, "not valid UTF-8"));
    EXPECT_TRUE(parse_database(json).has_value());
}

// Wraps member text into a document with one record under id 5, so a case can spell out just the
// members it is about.
std::string torrent(const std::string& members) { return R"({"torrents":{"5":{)" + members + "}}}"; }

// A complete, valid member list without the closing brace, so a case can append a comma and one
// more member. A refusal then comes from the addition alone.
const std::string k_members = R"("info_hash":"0123456789abcdef0123456789abcdef01234567","trackers":["a"],)"
                              R"("output_folder":"/o","only_files":null,"is_paused":true)";

struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
};

class ReadDatabase : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadDatabase, AcceptsOrRefuses) {
    const ReadCase& c = GetParam();
    const auto db = parse_database(c.text);
    // The message depends on the outcome, because there is an error chain to print only when the
    // document was refused.
    EXPECT_EQ(db.has_value(), c.ok) << (db ? std::string("accepted") : db.error().chain());
}

// Ids must be plain decimal: no sign, space, fraction or leading zero, and below 2^64, which is
// the value refused as too large. A known member given twice is an error at both levels, while
// unknown members are skipped, even repeated ones such as "version". Numbers in "only_files" must
// be whole and written so; 1.0 is refused. The short hash has 39 digits, the other bad one has 40
// with a "z" at the end. A bad percent escape in the raw folder fails the document although the
// readable folder is present.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReadDatabase,
    testing::Values(ReadCase{"empty_object", "{}", false}, ReadCase{"empty_text", "", false},
                    ReadCase{"not_json", "torrents", false}, ReadCase{"top_level_array", "[]", false},
                    ReadCase{"torrents_twice", R"({"torrents":{},"torrents":{}})", false},
                    ReadCase{"torrents_not_object", R"({"torrents":[]})", false},
                    ReadCase{"other_top_level_members_skipped", R"({"version":3,"torrents":{},"version":4})", true},
                    ReadCase{"trailing_garbage", R"({"torrents":{}} x)", false},
                    ReadCase{"trailing_space", "{\"torrents\":{}} \n", true},
                    ReadCase{"truncated", R"({"torrents":{"5":{"info_hash":"01)", false},
                    ReadCase{"full_record", torrent(k_members), true},
                    ReadCase{"id_letters", R"({"torrents":{"a":{}}})", false},
                    ReadCase{"id_negative", R"({"torrents":{"-1":{}}})", false},
                    ReadCase{"id_leading_zero", R"({"torrents":{"007":{}}})", false},
                    ReadCase{"id_fraction", R"({"torrents":{"7.0":{}}})", false},
                    ReadCase{"id_space", R"({"torrents":{" 7":{}}})", false},
                    ReadCase{"id_plus", R"({"torrents":{"+7":{}}})", false},
                    ReadCase{"id_too_large", R"({"torrents":{"18446744073709551616":{}}})", false},
                    ReadCase{"no_is_paused",
                             torrent(R"("info_hash":"0123456789abcdef0123456789abcdef01234567","trackers":[],)"
                                     R"("output_folder":"/o")"),
                             false},
                    ReadCase{"no_info_hash", torrent(R"("trackers":[],"output_folder":"/o","is_paused":true)"), false},
                    ReadCase{"no_trackers",
                             torrent(R"("info_hash":"0123456789abcdef0123456789abcdef01234567",)"
                                     R"("output_folder":"/o","is_paused":true)"),
                             false},
                    ReadCase{"member_twice", torrent(k_members + R"(,"is_paused":false)"), false},
                    ReadCase{"unknown_member_skipped", torrent(k_members + R"(,"ratio":1.5)"), true},
                    ReadCase{"hash_too_short",
                             torrent(R"("info_hash":"0123456789abcdef0123456789abcdef0123456","trackers":[],)"
                                     R"("output_folder":"/o","is_paused":true)"),
                             false},
                    ReadCase{"hash_not_hex",
                             torrent(R"("info_hash":"0123456789abcdef0123456789abcdef0123456z","trackers":[],)"
                                     R"("output_folder":"/o","is_paused":true)"),
                             false},
                    ReadCase{"paused_not_bool",
                             torrent(R"("info_hash":"0123456789abcdef0123456789abcdef01234567","trackers":[],)"
                                     R"("output_folder":"/o","is_paused":1)"),
                             false},
                    ReadCase{"tracker_not_string",
                             torrent(R"("info_hash":"0123456789abcdef0123456789abcdef01234567",)"
                                     R"("trackers":[1],"output_folder":"/o","is_paused":true)"),
                             false},
                    ReadCase{"only_files_negative",
                             torrent(R"("info_hash":"0123456789abcdef0123456789abcdef01234567",)"
                                     R"("trackers":[],"output_folder":"/o","only_files":[-1],)"
                                     R"("is_paused":true)"),
                             false},
                    ReadCase{"only_files_fraction",
                             torrent(R"("info_hash":"0123456789abcdef0123456789abcdef01234567",)"
                                     R"("trackers":[],"output_folder":"/o","only_files":[1.0],)"
                                     R"("is_paused":true)"),
                             false},
                    ReadCase{"bad_raw_folder", torrent(k_members + R"(,"output_folder_raw":"%G0")"), false}),
    [](const testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

TEST(SessionJson, ReaderDetails) {
    // No only_files, or null there: every file. Upper-case hash digits are accepted.
    const auto db = parse_database(
        R"({"torrents":{"0":{"info_hash":"0123456789ABCDEF0123456789ABCDEF01234567","trackers":["a","a","b"],)"
        R"("output_folder":"/o","is_paused":false},"18446744073709551615":{"info_hash":)"
        R"("0123456789abcdef0123456789abcdef01234567","trackers":[],"output_folder":"/o","only_files":[],)"
        R"("is_paused":true}}})");
    ASSERT_TRUE(db.has_value()) << db.error().chain();
    const auto& zero = db->torrents.at(0);
    EXPECT_FALSE(zero.only_files.has_value());
    EXPECT_EQ(zero.info_hash, hash(k_hash_a));
    // Trackers form a set, so the repeated "a" is kept once.
    EXPECT_EQ(zero.trackers.get(), (std::set<std::string>{"a", "b"}));
    // The id is 2^64 - 1, the largest that is accepted. An empty selection stays a present, empty
    // list, meaning no files; an unset one would compare unequal here.
    EXPECT_EQ(db->torrents.at(18446744073709551615ULL).only_files, std::vector<std::size_t>{});
}

// A repeated id is allowed, unlike a repeated member within a record. The second record replaces
// the first entirely, so the count stays 1.
TEST(SessionJson, ARepeatedIdKeepsTheLaterRecord) {
    const auto db = parse_database(R"({"torrents":{"1":)"
                                   "{" +
                                   k_members + R"(},"1":{)" +
                                   R"("info_hash":"fedcba9876543210fedcba9876543210fedcba98","trackers":[],)"
                                   R"("output_folder":"/later","is_paused":false}}})");
    ASSERT_TRUE(db.has_value()) << db.error().chain();
    ASSERT_EQ(db->torrents.size(), 1u);
    EXPECT_EQ(db->torrents.at(1).output_folder, "/later");
}

TEST(SessionJson, SyntaxErrorsNameTheirPlace) {
    // The line feed puts the misspelt literal on the second line, so the position must be counted
    // across lines. The check leaves the exact column open.
    const auto db = parse_database("{\"torrents\":\n{\"0\": tru}}");
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().chain().find("line 2 column"), std::string::npos) << db.error().chain();
}

}  // namespace
