// Text helpers of desktop notifications.
#include "platform/notifications.hpp"

#include <ostream>

#include <gtest/gtest.h>

namespace {

struct TextCase {
    std::string name;
    std::string input;
    std::string expected;

    friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class EscapeBodyMarkup : public ::testing::TestWithParam<TextCase> {};

TEST_P(EscapeBodyMarkup, ShowsTheTextAsItIs) {
    EXPECT_EQ(platform::escape_body_markup(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, EscapeBodyMarkup,
    ::testing::Values(TextCase{"plain", "Ubuntu 24.04 ISO", "Ubuntu 24.04 ISO"},
                      TextCase{"markup_tags", "<b>big</b> <a href=\"x\">link</a>",
                               "&lt;b&gt;big&lt;/b&gt; &lt;a href=\"x\"&gt;link&lt;/a&gt;"},
                      TextCase{"ampersand_first", "Tom & Jerry &amp;", "Tom &amp; Jerry &amp;amp;"},
                      TextCase{"image_tag", "<img src=\"file:///x.png\"/>", "&lt;img src=\"file:///x.png\"/&gt;"},
                      TextCase{"unicode_and_quotes_kept", "Café \"live\" 'set' 日本", "Café \"live\" 'set' 日本"},
                      TextCase{"empty", "", ""}),
    [](const auto& p) { return p.param.name; });

class FileUri : public ::testing::TestWithParam<TextCase> {};

TEST_P(FileUri, EncodesEveryByteOutsideTheSafeSet) {
    EXPECT_EQ(platform::file_uri(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Notifications, FileUri,
                         ::testing::Values(TextCase{"plain", "/home/u/.local/share/Ferrowisp/toast_icon.png",
                                                    "file:///home/u/.local/share/Ferrowisp/toast_icon.png"},
                                           TextCase{"blanks_and_reserved", "/home/u/My Data/#1?&%.png",
                                                    "file:///home/u/My%20Data/%231%3F%26%25.png"},
                                           TextCase{"utf8_bytes", "/home/ü/i.png", "file:///home/%C3%BC/i.png"}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
