// The record of an operation in progress: written and read back whole, folders
// that are not UTF-8 included, and refused with a reason when it is damaged.
#include "session_persistence/operation_record.hpp"

#include <gtest/gtest.h>

namespace {

namespace sp = swarmkeep::session_persistence;

// A record with every field used by a re-add filled in, so the round trip covers them all.
sp::OperationRecord move_record() {
    sp::OperationRecord r;
    r.kind = sp::OperationRecord::Kind::readd;
    r.id = 12;
    r.info_hash = swarmkeep_bencode::Id20::from_hex("0123456789abcdef0123456789abcdef01234567").value();
    // The byte E9 on its own is not valid UTF-8, and the percent sign is the escape character
    // itself; both must survive being stored as JSON text.
    r.from = std::string("/data/caf\xE9 50%");
    r.operation = "move";
    r.to = "/media/new";
    r.paused = true;
    r.check_when_paused = true;
    r.only_files = std::vector<std::size_t>{0, 3};
    r.tracker_tiers = std::vector<std::vector<std::string>>{{"http://a/announce", "udp://b:1"}, {"http://c/x?y=1"}};
    return r;
}

TEST(OperationRecord, ReAddsAndRemovalsRoundTrip) {
    const auto readd = move_record();
    const auto text = sp::serialize_operation(readd);
    // Space, percent sign and the non-UTF-8 byte are escaped while slashes stay. Escaping the
    // percent sign too keeps decoding unambiguous: "50%" is stored as "50%25".
    EXPECT_NE(text.find("\"from\":\"/data/caf%E9%2050%25\""), std::string::npos) << text;
    EXPECT_EQ(sp::parse_operation(text), readd);

    sp::OperationRecord removal;
    removal.kind = sp::OperationRecord::Kind::removal;
    removal.id = 3;
    removal.info_hash = readd.info_hash;
    removal.from = "/data/gone";
    // The exact text pins the field order and shows that fields without a value are left out
    // rather than written as null or empty.
    EXPECT_EQ(sp::serialize_operation(removal),
              "{\"kind\":\"removal\",\"id\":3,\"info_hash\":\"0123456789abcdef0123456789abcdef01234567\",\"from\":\"/"
              "data/gone\"}");
    EXPECT_EQ(sp::parse_operation(sp::serialize_operation(removal)), removal);

    // Unset and false are different states: unset wrote no field above, false writes one, and
    // reading back must keep them apart.
    removal.delete_files = false;
    EXPECT_EQ(sp::serialize_operation(removal),
              "{\"kind\":\"removal\",\"id\":3,\"info_hash\":\"0123456789abcdef0123456789abcdef01234567\",\"from\":\"/"
              "data/gone\",\"delete_files\":false}");
    EXPECT_EQ(sp::parse_operation(sp::serialize_operation(removal)), removal);
}

// One damaged text and the complete error chain expected for it; the name becomes part of the
// test's name.
struct Damaged {
    const char* name;
    std::string text;
    std::string error;
};

class DamagedRecord : public testing::TestWithParam<Damaged> {};

TEST_P(DamagedRecord, IsRefusedWithTheReason) {
    const auto parsed = sp::parse_operation(GetParam().text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().chain(), GetParam().error);
}

// A valid hash field shared by the cases that are damaged elsewhere, so that the hash is not what
// gets them refused.
const std::string k_hash = "\"info_hash\":\"0123456789abcdef0123456789abcdef01234567\"";

// CutShort is 22 bytes long, so the position reported is the end of the text. The kind decides
// which fields are required: without `operation` a removal is complete but a re-add is not. Values
// are not converted or merged: 0 does not pass for false, and a second `id` is refused instead of
// replacing the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedRecord,
    testing::Values(Damaged{"CutShort", "{\"kind\":\"readd\",\"id\":1", "incomplete JSON at byte 22"},
                    Damaged{"NotAnObject", "[1]", "expected an object at the top level"},
                    Damaged{"UnknownKind", "{\"kind\":\"copy\",\"id\":1," + k_hash + ",\"from\":\"/a\"}",
                            "`kind` must be \"readd\" or \"removal\""},
                    Damaged{"NegativeId", "{\"kind\":\"removal\",\"id\":-1," + k_hash + ",\"from\":\"/a\"}",
                            "`id` must be a torrent id"},
                    Damaged{"ShortHash", "{\"kind\":\"removal\",\"id\":1,\"info_hash\":\"0123\",\"from\":\"/a\"}",
                            "`info_hash` must be 40 hexadecimal digits"},
                    Damaged{"BadEscape", "{\"kind\":\"removal\",\"id\":1," + k_hash + ",\"from\":\"/a%G1\"}",
                            "`from` must be percent-encoded text"},
                    Damaged{"ReAddWithoutItsRequest", "{\"kind\":\"readd\",\"id\":1," + k_hash + ",\"from\":\"/a\"}",
                            "missing field `operation`"},
                    Damaged{"DeleteFilesNotABoolean",
                            "{\"kind\":\"removal\",\"id\":1," + k_hash + ",\"from\":\"/a\",\"delete_files\":0}",
                            "`delete_files` must be a boolean"},
                    Damaged{"RepeatedField", "{\"kind\":\"removal\",\"id\":1,\"id\":2," + k_hash + ",\"from\":\"/a\"}",
                            "duplicate field `id`"}),
    [](const testing::TestParamInfo<Damaged>& param) { return param.param.name; });

}  // namespace
