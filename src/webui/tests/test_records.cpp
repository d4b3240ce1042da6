// The web API's request records: the add and inspect batches with their
// checks, the small per-route bodies and the values their handlers refuse.
#include "webui/remote/records.hpp"

#include <gtest/gtest.h>

#include "webui/server/detail/base64.hpp"

namespace {

namespace bs = bittorrent::session;
using webui::json::parse;

// The reading and checking of an add body as the route does it: the batch, then
// the checks. The answer text the route would send, or "ok".
std::string add_outcome(const std::string& body) {
    // Text that is not JSON and JSON of the wrong shape get the same prefix, so a client cannot
    // tell the two stages apart by it.
    const auto value = parse(body);
    if (!value) {
        return "Json deserialize error: " + value.error().text();
    }
    auto batch = webui::read_add_batch(*value);
    if (!batch) {
        return "Json deserialize error: " + batch.error().text();
    }
    // This stage runs only on a batch that was read in full. Its messages carry a one-based
    // torrent number instead of the deserialize prefix, and they are passed on as they are.
    auto torrents = webui::validate_batch(*batch);
    return torrents ? "ok" : torrents.error();
}

// The name becomes the suffix of the generated test name, so it must be unique in the table and
// use only letters, digits and underscores. The expected text is compared whole, so a change of
// wording in an answer fails its case.
struct AddCase {
    std::string name;
    std::string body;
    std::string expected;
};

class AddBody : public testing::TestWithParam<AddCase> {};

TEST_P(AddBody, Outcome) { EXPECT_EQ(add_outcome(GetParam().body), GetParam().expected); }

// One text stands for every shape error inside a batch: a null flag, an unknown variant, a number
// out of range and a repeated member all end here, with no position given. Only text that fails to
// parse as JSON keeps its line and column.
const std::string k_one_of = "data did not match any variant of untagged enum OneOrMany";

// Null counts as absent for the magnet but is refused for the start flag, while unknown members
// are ignored. Blanks and line breaks around the base64 text are dropped, but one inside is an
// error: after the four characters ZDQ6 the line feed is symbol 10 at offset 4. The label id
// 2147483648 is one above the largest signed 32-bit value. The cut-off body has ten characters,
// hence column 10. The magnet check looks at the prefix alone, so a bare prefix passes, and it is
// case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Table, AddBody,
    testing::Values(
        AddCase{"empty_object", "{}", "torrent 1: provide exactly one of 'magnet' or 'torrent_file'"},
        AddCase{"magnet", R"({"magnet":"magnet:?xt=urn:btih:abc"})", "ok"},
        AddCase{"bare_prefix_passes", R"({"magnet":"magnet:"})", "ok"},
        AddCase{"null_magnet_with_file", R"({"magnet":null,"torrent_file":"ZDQ6aW5mb2RlZQ=="})", "ok"},
        AddCase{"blank_before_prefix", R"({"magnet":" magnet:?x"})", "torrent 1: magnet must start with 'magnet:'"},
        AddCase{"capital_prefix", R"({"magnet":"MAGNET:?x"})", "torrent 1: magnet must start with 'magnet:'"},
        AddCase{"both", R"({"magnet":"magnet:","torrent_file":"ZA=="})",
                "torrent 1: provide exactly one of 'magnet' or 'torrent_file'"},
        AddCase{"file_with_blanks_and_line_break", "{\"torrent_file\":\"  ZDQ6aW5mb2RlZQ==\\n\"}", "ok"},
        AddCase{"line_break_inside", "{\"torrent_file\":\"ZDQ6\\naW5mb2RlZQ==\"}",
                "torrent 1: torrent_file is not valid base64: invalid symbol 10, offset 4."},
        AddCase{"missing_padding", R"({"torrent_file":"ZA"})",
                "torrent 1: torrent_file is not valid base64: invalid input length"},
        AddCase{"empty_file", R"({"torrent_file":""})", "torrent 1: torrent_file decoded to zero bytes"},
        AddCase{"blank_file", R"({"torrent_file":"   "})", "torrent 1: torrent_file decoded to zero bytes"},
        AddCase{"second_of_three_fails", R"([{"magnet":"magnet:a"},{"magnet":"magnet:b","torrent_file":"ZA=="},
                                            {"magnet":"magnet:c"}])",
                "torrent 2: provide exactly one of 'magnet' or 'torrent_file'"},
        AddCase{"empty_array", "[]", "no torrents given"},
        AddCase{"start_null", R"([{"magnet":"magnet:a"},{"magnet":"magnet:b","start":null}])",
                "Json deserialize error: " + k_one_of},
        AddCase{"stop_condition_lower_case", R"({"magnet":"magnet:a","stop_condition":"files_checked"})",
                "Json deserialize error: " + k_one_of},
        AddCase{"label_id_too_big", R"({"magnet":"magnet:a","label_id":2147483648})",
                "Json deserialize error: " + k_one_of},
        AddCase{"only_files_negative", R"({"magnet":"magnet:a","only_files":[-1]})",
                "Json deserialize error: " + k_one_of},
        AddCase{"only_files_fraction", R"({"magnet":"magnet:a","only_files":[1.5]})",
                "Json deserialize error: " + k_one_of},
        AddCase{"duplicate_member", R"({"magnet":"magnet:a","magnet":"magnet:b"})",
                "Json deserialize error: " + k_one_of},
        AddCase{"not_json", R"({"magnet":)", "Json deserialize error: EOF while parsing a value at line 1 column 10"},
        AddCase{"unknown_member", R"({"magnet":"magnet:a","paused":true})", "ok"}),
    [](const auto& tc) { return tc.param.name; });

TEST(AddRequest, OptionsGoToTheServiceUnchanged) {
    // The stop condition is given in its object form, a single key with a null value, which must
    // read as the plain variant name would.
    const auto value = parse(
        R"({"magnet":"magnet:x","save_path":"/data/in","start":false,"label_id":-5,"only_files":[],
            "top_of_queue":true,"stop_condition":{"FilesChecked":null}})");
    ASSERT_TRUE(value);
    auto batch = webui::read_add_batch(*value);
    ASSERT_TRUE(batch) << batch.error().text();
    ASSERT_EQ(batch->size(), 1u);
    const auto options = (*batch)[0].options();
    EXPECT_EQ(options.save_path, "/data/in");
    EXPECT_FALSE(options.start);
    EXPECT_EQ(options.label_id, -5);
    // A list that is present but empty must stay distinct from an absent one, which leaves the
    // optional unset, as the next test shows. Merging the two would lose what the client asked
    // for.
    ASSERT_TRUE(options.only_files);
    EXPECT_TRUE(options.only_files->empty());
    EXPECT_TRUE(options.top_of_queue);
    EXPECT_EQ(options.stop_condition, bs::StopCondition::FilesChecked);
    const auto torrent = (*batch)[0].validate();
    ASSERT_TRUE(torrent);
    // The get throws if validation produced the torrent file alternative, so this line also checks
    // which kind was chosen.
    EXPECT_EQ(std::get<bs::Magnet>(*torrent).text, "magnet:x");
}

TEST(AddRequest, DefaultsWhenAbsent) {
    // The parsed value is a temporary that is gone after this statement, so the batch has to own
    // whatever it keeps from it. The dereference is unchecked, so the literal must be valid JSON.
    const auto batch = webui::read_add_batch(*parse(R"([{"torrent_file":"ZDQ6aW5mb2RlZQ=="}])"));
    ASSERT_TRUE(batch);
    const auto options = (*batch)[0].options();
    EXPECT_TRUE(options.start);
    EXPECT_FALSE(options.top_of_queue);
    EXPECT_EQ(options.stop_condition, bs::StopCondition::None);
    EXPECT_FALSE(options.only_files);
    EXPECT_FALSE(options.save_path);
    // The batch is const here, so validation runs on a mutable copy of the request.
    auto request = (*batch)[0];
    const auto torrent = request.validate();
    ASSERT_TRUE(torrent);
    const auto& bytes = std::get<bs::TorrentFile>(*torrent).bytes;
    // The decoded bytes carry no terminating NUL, so the string is built with an explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "d4:infodee");
}

// A v1 torrent of two files with a BEP 47 padding file between them.
std::string padded_torrent() {
    // The numbers depend on each other. The first file's 5 bytes and 16379 of padding fill one
    // piece of 16384, so the 7-byte file starts on a piece boundary. That makes 16391 bytes, or
    // two pieces, and so 40 bytes of hashes at 20 each. Every bencoded string also states its own
    // length, so editing a name or path means editing the count before it.
    return "d4:infod5:filesl"
           "d6:lengthi5e4:pathl1:aee"
           "d4:attr1:p6:lengthi16379e4:pathl4:.pad5:16379ee"
           "d6:lengthi7e4:pathl1:bee"
           "e4:name3:dir12:piece lengthi16384e6:pieces40:"
           "0123456789012345678901234567890123456789ee";
}

TEST(InspectBatch, LeavesPaddingOutAndKeepsTheIndexes) {
    const auto results = webui::inspect_batch({webui::InspectRequest{webui::detail::encode_base64(padded_torrent())}});
    ASSERT_TRUE(results) << results.error();
    ASSERT_EQ(results->size(), 1u);
    const auto& r = (*results)[0];
    EXPECT_EQ(r.name, "dir");
    // Padding is left out of the sum: 5 + 7 = 12, not the 16391 bytes the torrent spans.
    EXPECT_EQ(r.total_size, 12);
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].index, 0u);
    // The padding file holds index 1 in the torrent, so the second listed file keeps 2.
    // Renumbering it to 1 would make a later request by index hit the padding.
    EXPECT_EQ(r.files[1].index, 2u);
    EXPECT_EQ(r.files[1].size, 7u);
    // The first 32 characters end just inside the next key, which pins the order of the leading
    // members without fixing the whole output.
    EXPECT_EQ(webui::to_json(r).substr(0, 32), R"({"name":"dir","total_size":12,"f)");
}

TEST(InspectBatch, TheFirstFailureNamesItsPosition) {
    const std::string good = webui::detail::encode_base64(padded_torrent());
    EXPECT_EQ(webui::inspect_batch({}).error(), "no torrents given");
    // A good entry goes first to show that the number is the failing entry's place, counted from
    // one, and that one bad entry fails the whole batch.
    const auto bad_base64 = webui::inspect_batch({{good}, {"ZA"}});
    EXPECT_EQ(bad_base64.error(), "torrent 2: not valid base64: invalid input length");
    // This is valid base64 of something that is not a torrent, so it passes decoding and fails in
    // the parser. Only the start of the message is compared, which leaves the parser's own wording
    // free to change.
    const auto not_torrent = webui::inspect_batch({{good}, {webui::detail::encode_base64("hello")}});
    ASSERT_FALSE(not_torrent);
    EXPECT_TRUE(not_torrent.error().starts_with("torrent 2: Failed to parse torrent file: ")) << not_torrent.error();
    // Empty input goes on to the parser (there is no zero-bytes check here).
    EXPECT_TRUE(webui::inspect_batch({{""}}).error().starts_with("torrent 1: Failed to parse")) << "";
}

TEST(InspectRequest, NullIsRefused) {
    // An add body accepts a null member as absent because it has an alternative to fall back on.
    // Here the file is the only input, so null and a missing member both fail at reading.
    EXPECT_FALSE(webui::read_inspect_batch(*parse(R"({"torrent_file":null})")));
    EXPECT_FALSE(webui::read_inspect_batch(*parse(R"({})")));
    EXPECT_TRUE(webui::read_inspect_batch(*parse(R"([{"torrent_file":"ZA=="}])")));
}

// The name does double duty: besides labelling the test, its beginning selects the reader that
// gets the body.
struct BodyCase {
    std::string name;
    std::string body;
    std::string expected;  // the reader's message; empty: reads
};

class SmallBodies : public testing::TestWithParam<BodyCase> {};

// A name that matches none of the prefixes falls through to the path reader. A new case with a
// mistyped prefix is therefore not rejected but tested against the wrong record.
std::string small_body_outcome(const std::string& name, const std::string& body) {
    const auto v = parse(body);
    if (!v) {
        return v.error().text();
    }
    // The lambda is generic because the readers return different result types. Success becomes the
    // empty string, which is what the table expects for a body that reads.
    const auto message = [](const auto& r) { return r ? std::string() : r.error().text(); };
    if (name.starts_with("queue")) {
        return message(webui::read_queue_request(*v));
    }
    if (name.starts_with("files")) {
        return message(webui::read_file_priority_request(*v));
    }
    if (name.starts_with("tracker")) {
        return message(webui::read_tracker_request(*v));
    }
    if (name.starts_with("tags")) {
        return message(webui::read_tags_request(*v));
    }
    if (name.starts_with("limits")) {
        return message(webui::read_limits_request(*v));
    }
    if (name.starts_with("alt")) {
        return message(webui::read_alt_speed_request(*v));
    }
    if (name.starts_with("setting")) {
        return message(webui::read_setting_request(*v));
    }
    if (name.starts_with("rename")) {
        return message(webui::read_rename_request(*v));
    }
    return message(webui::read_path_request(*v));
}

TEST_P(SmallBodies, Reading) { EXPECT_EQ(small_body_outcome(GetParam().name, GetParam().body), GetParam().expected); }

// The column is where reading stopped. A wrong value is reported at its last character, such as
// column 11 for the closing quote of "Top", and a missing field at the closing bracket, such as
// column 2 for an empty object. Several records also read from an array by position: [3,2] is
// index 3, priority 2. The path record refuses that form. Priority 4 reads without error because
// its range is checked separately, after reading.
INSTANTIATE_TEST_SUITE_P(
    Table, SmallBodies,
    testing::Values(
        BodyCase{"queue_empty", "{}", "missing field `to` at line 1 column 2"},
        BodyCase{"queue_capital", R"({"to":"Top"})",
                 "unknown variant `Top`, expected one of `top`, `up`, `down`, `bottom` at line 1 column 11"},
        BodyCase{"queue_object_form", R"({"to":{"bottom":null}})", ""},
        BodyCase{"files_fraction", R"({"index":0,"priority":1.0})",
                 "invalid type: floating point `1.0`, expected i64 at line 1 column 25"},
        BodyCase{"files_negative_index", R"({"index":-1,"priority":1})",
                 "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        BodyCase{"files_priority_out_of_range_reads", R"({"index":0,"priority":4})", ""},
        BodyCase{"tracker_defaults", R"({"url":"udp://t"})", ""},
        BodyCase{"tracker_from_null", R"({"url":"udp://t","from":null})", ""},
        BodyCase{"tags_null", R"({"tags":null})", "invalid type: null, expected a sequence at line 1 column 12"},
        BodyCase{"limits_empty", "{}", ""},
        BodyCase{"limits_fraction_minutes", R"({"seed_minutes":1.5})",
                 "invalid type: floating point `1.5`, expected i64 at line 1 column 19"},
        BodyCase{"alt_string", R"({"enabled":"true"})",
                 "invalid type: string \"true\", expected a boolean at line 1 column 17"},
        BodyCase{"setting_number", R"({"name":"web-port","value":8080})",
                 "invalid type: integer `8080`, expected a string at line 1 column 31"},
        BodyCase{"rename_folder_default", R"({"name":"x"})", ""},
        BodyCase{"path_missing", R"({"other":1})", "missing field `path` at line 1 column 11"},
        BodyCase{"queue_as_array", R"(["down"])", ""},
        BodyCase{"queue_array_too_long", R"(["down","up"])",
                 "invalid length 2, expected struct QueueRequest with 1 elements at line 1 column 13"},
        BodyCase{"files_as_array", "[3,2]", ""},
        BodyCase{"files_array_short", "[3]", "missing field `priority` at line 1 column 3"},
        BodyCase{"limits_empty_array", "[]", ""}, BodyCase{"limits_array_of_two", "[1.5,90]", ""},
        BodyCase{"limits_array_of_three", "[1,2,3]",
                 "invalid length 3, expected struct LimitsRequest with 2 elements at line 1 column 7"},
        BodyCase{"alt_as_array", "[true]", ""},
        BodyCase{"alt_array_wrong_type", R"(["on"])",
                 "invalid type: string \"on\", expected a boolean at line 1 column 5"},
        BodyCase{"path_array_refused", R"(["C:\\x"])",
                 "invalid type: sequence, expected struct PathRequest at line 1 column 9"}),
    [](const auto& tc) { return tc.param.name; });

TEST(LimitsRequest, AbsentNullAndANumberAreThreeStates) {
    const auto limits = webui::read_limits_request(*parse(R"({"ratio":null,"seed_minutes":30})"));
    ASSERT_TRUE(limits);
    // The outer optional says whether the member was sent, the inner one whether it held a number.
    // Null sets the outer and leaves the inner empty, so testing only the outer would take null
    // for a value.
    ASSERT_TRUE(limits->ratio.has_value());
    EXPECT_FALSE(limits->ratio->has_value());
    ASSERT_TRUE(limits->seed_minutes.has_value());
    EXPECT_EQ(**limits->seed_minutes, 30);
    const auto ratio_only = webui::read_limits_request(*parse(R"({"ratio":2})"));
    ASSERT_TRUE(ratio_only);
    // A whole number is accepted for the ratio and read as floating point, whereas the minutes
    // refuse a fraction.
    EXPECT_EQ(**ratio_only->ratio, 2.0);
    EXPECT_FALSE(ratio_only->seed_minutes.has_value());
}

TEST(Checks, PriorityRange) {
    // An empty optional means accepted; otherwise it holds the message to send. The refused values
    // below sit directly outside both ends of the range.
    for (const std::int64_t ok : {0, 1, 2, 3}) {
        EXPECT_EQ(webui::check_priority(ok), std::nullopt);
    }
    for (const std::int64_t bad : {-1, 4}) {
        EXPECT_EQ(webui::check_priority(bad), "priority must be 0 (skip), 1 (normal), 2 (high) or 3 (maximum)");
    }
}

struct PathCase {
    std::string name;
    std::string path;
    bool absolute;
};

class AbsolutePath : public testing::TestWithParam<PathCase> {};

TEST_P(AbsolutePath, WindowsRules) {
    // The check returns a message when it refuses, so no value means the path is absolute. Only
    // the verdict is compared, not the wording.
    EXPECT_EQ(!webui::check_absolute(GetParam().path).has_value(), GetParam().absolute);
}

// A drive letter counts only with a separator of either kind after the colon, since C:Downloads
// depends on that drive's current directory. A single leading backslash depends on the current
// drive and is refused as well, while two leading backslashes are accepted for shares, extended
// paths and devices.
INSTANTIATE_TEST_SUITE_P(
    Table, AbsolutePath,
    testing::Values(PathCase{"drive_backslash", "C:\\Downloads", true}, PathCase{"drive_slash", "d:/x", true},
                    PathCase{"share", "\\\\server\\share\\dir", true}, PathCase{"extended", "\\\\?\\C:\\x", true},
                    PathCase{"device", "\\\\.\\COM1", true}, PathCase{"bare_name", "Downloads", false},
                    PathCase{"single_separator", "\\Downloads", false},
                    PathCase{"drive_without_separator", "C:Downloads", false}, PathCase{"empty", "", false}),
    [](const auto& tc) { return tc.param.name; });

TEST(Checks, FolderName) {
    // With the flag false, a separator and even an empty name pass; of the inputs tried here only
    // the NUL is refused.
    EXPECT_EQ(webui::check_folder_name("a/b", false), std::nullopt);
    EXPECT_EQ(webui::check_folder_name("", false), std::nullopt);
    // The explicit length of 3 keeps the NUL and the b. Built from the literal alone, the string
    // would end at the NUL and hold just "a".
    EXPECT_EQ(webui::check_folder_name(std::string("a\0b", 3), false), "a name cannot contain a NUL character");
    // Blanks around a folder name are tolerated, but a name made only of blanks is refused below.
    EXPECT_EQ(webui::check_folder_name("  Season 1 ", true), std::nullopt);
    for (const std::string& bad :
         std::vector<std::string>{"a/b", "a\\b", "", "   ", ".", "..", "C:", std::string("a\0b", 3)}) {
        // With the flag true every refusal has the same text, including the NUL case, which has
        // its own message when the flag is false.
        EXPECT_EQ(webui::check_folder_name(bad, true), "a folder name cannot contain a path") << bad;
    }
}

TEST(DeleteQuery, TrueFalseOrAbsent) {
    // An absent parameter reads as false, so files are deleted only on an explicit request.
    EXPECT_EQ(webui::read_delete_files(""), false);
    EXPECT_EQ(webui::read_delete_files("other=1"), false);
    EXPECT_EQ(webui::read_delete_files("delete_files=true"), true);
    EXPECT_EQ(webui::read_delete_files("x=y&delete_files=false"), false);
    EXPECT_EQ(webui::read_delete_files("delete_files=yes").error(), "provided string was not `true` or `false`");
    // A repeated parameter is refused even when both values agree.
    EXPECT_EQ(webui::read_delete_files("delete_files=true&delete_files=true").error(),
              "duplicate field `delete_files`");
}

}  // namespace
