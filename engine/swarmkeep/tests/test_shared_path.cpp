// A folder or tracker set many torrents name is held once: equal ones share one
// copy, for as long as any holder keeps it, and read back as they were made.
#include "shared_path.hpp"
#include "shared_trackers.hpp"
#include "torrent_shared.hpp"

#include <gtest/gtest.h>

namespace {

using swarmkeep::SharedPath;

TEST(SharedPath, EqualPathsShareOneCopyAndReadBackAsGiven) {
    const SharedPath a(std::filesystem::path("/data/downloads/films"));
    const SharedPath b(std::string("/data/downloads/films"));
    const SharedPath other("/data/downloads/music");
    EXPECT_EQ(&a.get(), &b.get());
    EXPECT_NE(&a.get(), &other.get());
    EXPECT_EQ(a, std::filesystem::path("/data/downloads/films"));
    EXPECT_EQ(b.native(), "/data/downloads/films");
    EXPECT_EQ(other.get() / "x.mkv", std::filesystem::path("/data/downloads/music/x.mkv"));
}

TEST(SharedPath, APathNoOneHoldsIsMadeAgainAndTheEmptyPathIsEmpty) {
    {
        const SharedPath gone("/data/only-here");
        EXPECT_EQ(gone.string(), "/data/only-here");
    }
    // Many other folders come and go meanwhile: the table drops what no one holds.
    for (int i = 0; i < 1000; ++i) {
        const SharedPath passing("/data/passing/" + std::to_string(i));
        EXPECT_EQ(passing.native(), "/data/passing/" + std::to_string(i));
    }
    const SharedPath again("/data/only-here");
    EXPECT_EQ(again.string(), "/data/only-here");
    EXPECT_TRUE(SharedPath().empty());
    EXPECT_TRUE(SharedPath(std::filesystem::path()).empty());
    EXPECT_EQ(SharedPath().get(), std::filesystem::path());
}

TEST(SharedTrackers, EqualSetsShareOneCopyAndSetsThatDifferDoNot) {
    const swarmkeep::SharedTrackers a({"http://a.example/announce", "udp://b.example:80"});
    const swarmkeep::SharedTrackers b({"udp://b.example:80", "http://a.example/announce"});
    // Concatenated alike, yet not the same URLs.
    const swarmkeep::SharedTrackers c({"http://a.example/announceudp://b.example:80"});
    EXPECT_EQ(&a.get(), &b.get());
    EXPECT_NE(&a.get(), &c.get());
    EXPECT_EQ(a.get(), (std::set<std::string>{"http://a.example/announce", "udp://b.example:80"}));
    EXPECT_EQ(c.get().size(), 1u);
    EXPECT_TRUE(swarmkeep::SharedTrackers().get().empty());
    EXPECT_TRUE(swarmkeep::SharedTrackers(std::set<std::string>{}).get().empty());
}

TEST(SharedTorrentOptions, EqualOptionsShareOneCopyAndManyOwnLimitsEachKeepTheirs) {
    const swarmkeep::SharedTorrentOptions defaults;
    const swarmkeep::SharedTorrentOptions same{swarmkeep::TorrentOptions{}};
    EXPECT_EQ(&defaults.get(), &same.get());
    // More torrents with limits of their own than the table shares: each still
    // reads its own, and equal ones made later still find a held copy.
    std::vector<swarmkeep::SharedTorrentOptions> own;
    for (std::uint32_t i = 1; i <= 300; ++i) {
        own.emplace_back(swarmkeep::TorrentOptions{.download_bps = i * 1000});
    }
    for (std::uint32_t i = 1; i <= 300; ++i) {
        EXPECT_EQ(own[i - 1]->download_bps, i * 1000);
        EXPECT_EQ(own[i - 1]->upload_bps, 0u);
    }
    const swarmkeep::SharedTorrentOptions first_again{swarmkeep::TorrentOptions{.download_bps = 1000}};
    EXPECT_EQ(&first_again.get(), &own[0].get());
    EXPECT_EQ(
        swarmkeep::SharedTorrentOptions {
            swarmkeep::TorrentOptions { .download_bps = 300000 }
        } -> download_bps,
        300000u);
}

}  // namespace
