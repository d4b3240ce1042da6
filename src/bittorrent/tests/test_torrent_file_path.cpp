// The text of torrent file paths: byte-order marks, declared legacy encodings
// (the WHATWG labels and decoders) and replacement of malformed bytes.
#include <gtest/gtest.h>

#include "bittorrent/text_encoding.hpp"
#include "bittorrent/torrent_file_path.hpp"

namespace {

namespace te = bittorrent::text_encoding;
using bittorrent::TorrentFilePath;
using swarmkeep_bencode::as_bytes;
using swarmkeep_bencode::ByteView;

// The separator is a single backslash; the literal doubles it only as an escape.
TEST(TorrentFilePath, ComponentsAreJoinedWithABackslash) {
    TorrentFilePath p;
    p.path = TorrentFilePath::Components{as_bytes("a"), as_bytes("b.txt")};
    EXPECT_EQ(p.text(), "a\\b.txt");
}

// A default-constructed value holds neither form of path, and the text still must not be empty.
TEST(TorrentFilePath, NeitherComponentsNorNameGivesTheDefault) {
    EXPECT_EQ(TorrentFilePath{}.text(), "torrent-content");
}

TEST(TorrentFilePath, SingleNameIsDecodedWithTheDeclaredEncoding) {
    TorrentFilePath p;
    p.encoding = te::Encoding::shift_jis;
    // The bytes 82 A0 are one character in Shift_JIS, U+3042, which takes three bytes in UTF-8.
    // The ASCII extension passes through unchanged.
    p.path = TorrentFilePath::SingleName(as_bytes("\x82\xa0.txt"));
    EXPECT_EQ(p.text(), "\xE3\x81\x82.txt");  // あ.txt
}

// The bytes are a std::string because UTF-16 text contains NUL bytes, which a plain C string could
// not carry.
struct MarkCase {
    const char* name;
    std::string bytes;
    te::Encoding declared;
    std::string text;
};

class ByteOrderMark : public ::testing::TestWithParam<MarkCase> {};

// The mark is looked for before the declared encoding is applied. In the first case EF BB BF
// selects UTF-8 although Shift_JIS is declared, and the three mark bytes do not appear in the
// text.
TEST_P(ByteOrderMark, WinsOverTheDeclaredEncodingAndIsDropped) {
    EXPECT_EQ(bittorrent::decode_path_component(as_bytes(GetParam().bytes), GetParam().declared), GetParam().text);
}

// The UTF-16 cases pass a length of 6, two mark bytes and two 16-bit units, since construction
// from the bare literal would stop at the first NUL. The little-endian literal is split before the
// letter a because a hex escape would otherwise take it as another digit.
INSTANTIATE_TEST_SUITE_P(Marks, ByteOrderMark,
                         ::testing::Values(MarkCase{"utf8_mark_in_shift_jis", "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9",
                                                    te::Encoding::shift_jis, "\xC3\xA9t\xC3\xA9"},
                                           MarkCase{"utf16le_mark",
                                                    std::string("\xFF\xFE"
                                                                "a\0\xe9\0",
                                                                6),
                                                    te::Encoding::utf8, "a\xC3\xA9"},
                                           MarkCase{"utf16be_mark", std::string("\xFE\xFF\0a\0\xe9", 6),
                                                    te::Encoding::utf8, "a\xC3\xA9"},
                                           // One byte cannot carry a mark: it is decoded as declared.
                                           MarkCase{"single_byte", "\xFF", te::Encoding::windows_1252, "\xC3\xBF"},
                                           MarkCase{"no_mark", "caf\xe9", te::Encoding::windows_1252, "caf\xC3\xA9"}),
                         [](const auto& p) { return std::string(p.param.name); });

// An encoding of nullopt means that the label must be rejected, not mapped to some default.
struct LabelCase {
    const char* label;
    std::optional<te::Encoding> encoding;
};

class Labels : public ::testing::TestWithParam<LabelCase> {};

// The lookup ignores case and surrounding whitespace, so " UTF8\t" finds UTF-8. Several labels
// lead to a wider encoding than they name: latin1 and US-ASCII give windows-1252, and gb2312 gives
// GBK.
TEST_P(Labels, FindTheirEncoding) { EXPECT_EQ(te::for_label(GetParam().label), GetParam().encoding); }

INSTANTIATE_TEST_SUITE_P(
    Standard, Labels,
    ::testing::Values(LabelCase{"utf-8", te::Encoding::utf8}, LabelCase{" UTF8\t", te::Encoding::utf8},
                      LabelCase{"latin1", te::Encoding::windows_1252},
                      LabelCase{"US-ASCII", te::Encoding::windows_1252}, LabelCase{"gb2312", te::Encoding::gbk},
                      LabelCase{"GB18030", te::Encoding::gb18030}, LabelCase{"Shift_JIS", te::Encoding::shift_jis},
                      LabelCase{"sjis", te::Encoding::shift_jis}, LabelCase{"big5-hkscs", te::Encoding::big5},
                      LabelCase{"ks_c_5601-1987", te::Encoding::euc_kr},
                      LabelCase{"iso-2022-kr", te::Encoding::replacement}, LabelCase{"utf-16", te::Encoding::utf16le},
                      LabelCase{"koi8-ru", te::Encoding::koi8_u}, LabelCase{"cp1251", te::Encoding::windows_1251},
                      LabelCase{"utf-32", std::nullopt}, LabelCase{"", std::nullopt}),
    [](const auto& p) {
        // GoogleTest accepts only letters, digits and underscores in these names, so other
        // characters become underscores: "utf-8" at index 0 turns into "utf_8_0".
        std::string n;
        for (const char c : std::string_view(p.param.label)) {
            // The cast matters because isalnum is undefined for negative values other than EOF,
            // which a signed char can hold.
            n.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
        }
        // The index keeps names unique when two labels differ only in replaced characters. The
        // empty label gets no index, so a second empty one would clash.
        return n.empty() ? std::string("empty") : n + "_" + std::to_string(p.index);
    });

struct DecodeCase {
    const char* name;
    te::Encoding encoding;
    std::string bytes;
    std::string text;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

// Decoding does not fail on malformed input: the result is always text, with U+FFFD (EF BF BD)
// where bytes could not be decoded.
TEST_P(Decode, GivesTheStandardsText) {
    EXPECT_EQ(te::decode(GetParam().encoding, as_bytes(GetParam().bytes)), GetParam().text);
}

// Some cases fix less obvious rules. Byte 81 has no character in windows-1252 and becomes the
// control U+0081, not a replacement. The replacement encoding turns any non-empty input into one
// U+FFFD, but empty input stays empty. The ISO-2022-JP escapes switch character sets and leave no
// text. An odd last byte or a lone surrogate in UTF-16 gives one U+FFFD, and the a after the
// surrogate survives. In the invalid UTF-8 case, FF and the unfinished C3 are replaced separately
// and z is kept.
INSTANTIATE_TEST_SUITE_P(
    Decoders, Decode,
    ::testing::Values(DecodeCase{"windows_1252_euro", te::Encoding::windows_1252, "\x80", "\xE2\x82\xAC"},
                      DecodeCase{"windows_1252_unassigned_c1", te::Encoding::windows_1252, "\x81", "\xC2\x81"},
                      DecodeCase{"koi8_r", te::Encoding::koi8_r, "\xC1", "\xD0\xB0"},
                      DecodeCase{"koi8_u_short_u", te::Encoding::koi8_u, "\xAE", "\xD1\x9E"},
                      DecodeCase{"iso_8859_16", te::Encoding::iso_8859_16, "\xAA\xA4", "\xC8\x98\xE2\x82\xAC"},
                      DecodeCase{"iso_8859_2", te::Encoding::iso_8859_2, "\xB1", "\xC4\x85"},
                      DecodeCase{"gbk", te::Encoding::gbk, "\xC4\xE3", "\xE4\xBD\xA0"},
                      DecodeCase{"big5", te::Encoding::big5, "\xA4\x40", "\xE4\xB8\x80"},
                      DecodeCase{"euc_kr", te::Encoding::euc_kr, "\xB0\xA1", "\xEA\xB0\x80"},
                      DecodeCase{"euc_jp", te::Encoding::euc_jp, "\xA4\xA2", "\xE3\x81\x82"},
                      DecodeCase{"iso_2022_jp", te::Encoding::iso_2022_jp, "\x1B$B$\"\x1B(B", "\xE3\x81\x82"},
                      DecodeCase{"x_user_defined", te::Encoding::x_user_defined, "a\x80", "a\xEF\x9E\x80"},
                      DecodeCase{"replacement", te::Encoding::replacement, "anything", "\xEF\xBF\xBD"},
                      DecodeCase{"replacement_empty", te::Encoding::replacement, "", ""},
                      DecodeCase{"utf16le_odd_byte", te::Encoding::utf16le, std::string("a\0b", 3), "a\xEF\xBF\xBD"},
                      DecodeCase{"utf16le_lone_surrogate", te::Encoding::utf16le,
                                 std::string("\x00\xD8"
                                             "a\0",
                                             4),
                                 "\xEF\xBF\xBD"
                                 "a"},
                      DecodeCase{"utf8_invalid_bytes", te::Encoding::utf8, "a\xFF\xC3z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
                      // One replacement per maximal ill-formed subsequence: E1 80 is one, the lone 80 another.
                      DecodeCase{"utf8_truncated_sequence", te::Encoding::utf8,
                                 "\xE1\x80"
                                 "A\x80",
                                 "\xEF\xBF\xBD"
                                 "A\xEF\xBF\xBD"},
                      DecodeCase{"shift_jis_truncated", te::Encoding::shift_jis, "a\x82", "a\xEF\xBF\xBD"}),
    [](const auto& p) { return std::string(p.param.name); });

// The names are compared exactly, including case and the choice of hyphen or underscore. This
// plain test can share the name Decode because the parameterized suite is registered with its
// prefix, as Decoders/Decode.
TEST(Decode, NamesOfTheStandard) {
    EXPECT_EQ(te::name(te::Encoding::shift_jis), "Shift_JIS");
    EXPECT_EQ(te::name(te::Encoding::windows_1252), "windows-1252");
}

}  // namespace
