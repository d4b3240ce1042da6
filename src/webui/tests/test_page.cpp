// Page rendering, byte ranges of the file-stream route and media types.
#include "webui/remote/page.hpp"

#include <gtest/gtest.h>

namespace {

using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

struct RangeCase {
    std::string name;
    std::string value;
    std::uint64_t length;
    Range expected;
};

class ParseRange : public testing::TestWithParam<RangeCase> {};

TEST_P(ParseRange, OnAFile) { EXPECT_EQ(webui::parse_range(GetParam().value, GetParam().length), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, ParseRange,
                         testing::Values(RangeCase{"open_end", "bytes=0-", 1000, Range({0, 999})},
                                         RangeCase{"end_past_length", "bytes=0-4999", 1000, Range({0, 999})},
                                         RangeCase{"start_at_length", "bytes=1000-", 1000, std::nullopt},
                                         RangeCase{"suffix", "bytes=-100", 1000, Range({900, 999})},
                                         RangeCase{"suffix_past_length", "bytes=-5000", 1000, Range({0, 999})},
                                         RangeCase{"suffix_zero", "bytes=-0", 1000, std::nullopt},
                                         RangeCase{"backwards", "bytes=5-2", 1000, std::nullopt},
                                         RangeCase{"two_ranges", "bytes=0-1,5-6", 1000, std::nullopt},
                                         RangeCase{"capital_unit", "Bytes=0-1", 1000, std::nullopt},
                                         RangeCase{"empty_file", "bytes=0-", 0, std::nullopt},
                                         RangeCase{"blanks_around", "  bytes= 10-19 ", 1000, Range({10, 19})},
                                         RangeCase{"plus_sign", "bytes=+1-+2", 1000, Range({1, 2})},
                                         RangeCase{"lone_sign", "bytes=+-2", 1000, std::nullopt},
                                         RangeCase{"overflow", "bytes=0-99999999999999999999", 1000, std::nullopt},
                                         RangeCase{"no_dash", "bytes=5", 1000, std::nullopt},
                                         RangeCase{"negative_start", "bytes=--5", 1000, std::nullopt}),
                         [](const auto& tc) { return tc.param.name; });

TEST(MimeForExtension, ByTheTextAfterTheLastDot) {
    EXPECT_EQ(webui::mime_for_extension("Movie.MKV"), "video/x-matroska");
    EXPECT_EQ(webui::mime_for_extension("a/b/c.m2ts"), "video/mp2t");
    EXPECT_EQ(webui::mime_for_extension("x.mp4"), "video/mp4");
    EXPECT_EQ(webui::mime_for_extension("sub.vtt"), "text/vtt");
    EXPECT_EQ(webui::mime_for_extension("sub.srt"), "application/x-subrip");
    EXPECT_EQ(webui::mime_for_extension("song.Opus"), "audio/opus");
    EXPECT_EQ(webui::mime_for_extension("archive.tar.gz"), "application/octet-stream");
    EXPECT_EQ(webui::mime_for_extension("README"), "application/octet-stream");
    EXPECT_EQ(webui::mime_for_extension("trailing."), "application/octet-stream");
    EXPECT_EQ(webui::mime_for_extension("dir.mp4/file"), "application/octet-stream");
}

i18n::Translations english_with(std::vector<std::pair<std::string, std::string>> texts) {
    i18n::Translations t;
    t.locale = "en-US";
    for (auto& [k, v] : texts) {
        t.texts[k] = v;
        t.base[k] = v;
    }
    return t;
}

TEST(IndexPage, FillsPlaceholdersAndTheScriptObject) {
    const auto tr = english_with({{"add_torrent_s", "Add <torrents> & \"more\"\r"}, {"b_key", "B's"}});
    const std::string page =
        "<h1>{{add_torrent_s}}</h1><p>{{no_such_key}}</p><script>const T = {{__T__}}; f(T.b_key, T.add_torrent_s);"
        "</script>{{unclosed";
    const std::string out = webui::index_page(page, tr);
    EXPECT_EQ(
        out,
        "<h1>Add &lt;torrents&gt; &amp; &quot;more&quot;&#13;</h1><p>No such key</p><script>const T = "
        "{\"add_torrent_s\":\"Add \\u003ctorrents> & \\\"more\\\"\\r\",\"b_key\":\"B's\",\"no_such_key\":\"No such "
        "key\"}; f(T.b_key, T.add_torrent_s);</script>{{unclosed");
}

}  // namespace
