// What the Create torrent and Add magnet links dialogs make of their inputs:
// the choice rows, the address boxes, the proposed file name, the magnet links
// of a text and those taken over from the clipboard.
#include <gtest/gtest.h>

#include "ui/dialogs/add_magnet.hpp"
#include "ui/dialogs/create_torrent.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = bittorrent::torrent_create;

const std::string k_hash = "0123456789abcdef0123456789ABCDEF01234567";

TEST(CreateChoices, PieceSizeRowsOneToSixAreTheirSizesAndEveryOtherIsAutomatic) {
    EXPECT_EQ(ui::piece_size_of_choice(-1), std::nullopt);
    EXPECT_EQ(ui::piece_size_of_choice(0), std::nullopt);
    EXPECT_EQ(ui::piece_size_of_choice(1), 65536u);
    EXPECT_EQ(ui::piece_size_of_choice(4), 524288u);
    EXPECT_EQ(ui::piece_size_of_choice(6), 2097152u);
    EXPECT_EQ(ui::piece_size_of_choice(7), std::nullopt);
    EXPECT_EQ(ui::piece_size_labels(), (QStringList{"64 KB", "128 KB", "256 KB", "512 KB", "1 MB", "2 MB"}));
}

TEST(CreateChoices, VersionRowsAreV1V2AndHybridAndEveryOtherIsV1) {
    EXPECT_EQ(ui::version_of_choice(0), tc::TorrentVersion::V1);
    EXPECT_EQ(ui::version_of_choice(1), tc::TorrentVersion::V2);
    EXPECT_EQ(ui::version_of_choice(2), tc::TorrentVersion::Hybrid);
    EXPECT_EQ(ui::version_of_choice(3), tc::TorrentVersion::V1);
    EXPECT_EQ(ui::version_of_choice(-1), tc::TorrentVersion::V1);
}

TEST(CreateInputs, AddressLinesAreTrimmedWithoutBlankOnesInTheirOrder) {
    EXPECT_EQ(ui::address_lines("  udp://b.example:80/announce \r\n\n \t\nhttp://a.example/announce\n"),
              (std::vector<std::string>{"udp://b.example:80/announce", "http://a.example/announce"}));
    EXPECT_TRUE(ui::address_lines("").empty());
    // Nothing is checked beyond the blanks: the creator writes what is typed.
    EXPECT_EQ(ui::address_lines("not a url"), (std::vector<std::string>{"not a url"}));
}

struct ProposalCase {
    const char* name;
    const char* source;
    const char* proposed;
};

void PrintTo(const ProposalCase& c, std::ostream* os) { *os << c.name; }

struct Proposal : testing::TestWithParam<ProposalCase> {};

TEST_P(Proposal, IsTheSourcesNameWithTorrentBesideIt) {
    EXPECT_EQ(ui::proposed_torrent_file(GetParam().source), fs::path(GetParam().proposed));
}

INSTANTIATE_TEST_SUITE_P(Sources, Proposal,
                         testing::Values(ProposalCase{"folder", "/home/me/data", "/home/me/data.torrent"},
                                         ProposalCase{"folder_with_a_separator", "/home/me/data/",
                                                      "/home/me/data.torrent"},
                                         ProposalCase{"folder_with_a_dot", "/home/me/data/.", "/home/me/data.torrent"},
                                         ProposalCase{"file", "/srv/film.mkv", "/srv/film.mkv.torrent"},
                                         ProposalCase{"root", "/", "/torrent.torrent"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CreateInputs, TheNamedSourceLosesItsTrailingSeparators) {
    EXPECT_EQ(ui::named_source("/home/me/data//"), fs::path("/home/me/data"));
    EXPECT_EQ(ui::named_source("/home/me/./data/."), fs::path("/home/me/data"));
    EXPECT_EQ(ui::named_source("/"), fs::path("/"));
}

struct LinesCase {
    const char* name;
    QString text;
    std::vector<std::string> links;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

struct MagnetLines : testing::TestWithParam<LinesCase> {};

TEST_P(MagnetLines, AreTheLinksAndBareV1Hashes) { EXPECT_EQ(ui::magnet_links_of(GetParam().text), GetParam().links); }

INSTANTIATE_TEST_SUITE_P(
    Texts, MagnetLines,
    testing::Values(LinesCase{"windows_line_ends",
                              QString::fromStdString("magnet:?xt=urn:btih:" + k_hash + "\r\n" + k_hash + "\r\n"),
                              {"magnet:?xt=urn:btih:" + k_hash, "magnet:?xt=urn:btih:" + k_hash}},
                    LinesCase{"blank_lines_and_spaces", "\n   \n\t\n", {}},
                    LinesCase{"capital_hash_kept_as_typed",
                              "  ABCDEF0123456789ABCDEF0123456789ABCDEF01  ",
                              {"magnet:?xt=urn:btih:ABCDEF0123456789ABCDEF0123456789ABCDEF01"}},
                    LinesCase{"hashes_of_other_lengths_and_base32",
                              QString::fromStdString(k_hash.substr(1) + "\n" + k_hash + "0\n" + k_hash +
                                                     k_hash.substr(0, 24) + "\nCIYUZVGOFWFTLHCXOSXHLXXDZWK3JRYQ\n" +
                                                     k_hash.substr(1) + "g"),
                              {}},
                    LinesCase{"only_lower_case_magnet_and_the_bare_scheme",
                              "Magnet:?xt=urn:btih:x\nmagnet:\nhttp://example.com/a.torrent\n/tmp/a.torrent",
                              {"magnet:"}},
                    LinesCase{"duplicates_kept",
                              QString::fromStdString(k_hash + "\n" + k_hash),
                              {"magnet:?xt=urn:btih:" + k_hash, "magnet:?xt=urn:btih:" + k_hash}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(MagnetClipboard, KeepsTheMagnetLinksThatNameAnInfoHashInTheirOrder) {
    const std::string v1 = "magnet:?xt=urn:btih:" + k_hash + "&dn=%3Cb%3EOne%3C%2Fb%3E";
    const std::string v2 = "magnet:?xt=urn:btmh:1220" + std::string(64, 'c') + "&dn=two";
    const QString clipboard = QString::fromStdString("  " + v1 + "\r\nsome words\n" + k_hash +
                                                     "\nmagnet:?dn=no-hash\n" + v2 + "  \nmagnet:?xt=urn:btih:short\n");
    EXPECT_EQ(ui::magnet_links_in_clipboard(clipboard), QString::fromStdString(v1 + "\n" + v2));
    EXPECT_EQ(ui::magnet_links_in_clipboard(QString::fromStdString(k_hash)), QString());
}

}  // namespace
