// Files, peers and the piece bar of torrents in a real engine, and the piece bar's
// compression.
#include "bittorrent/torrent_details.hpp"

#include <gtest/gtest.h>

#include "support/engine_fixture.hpp"
#include "support/settings_store.hpp"
#include "swarmkeep/bencode/bencode_value.hpp"

namespace {

namespace bs = bittorrent::session;

// A cell holds 255 times its share of matching pieces, rounded down. Ten pieces in three cells
// split as 0-2, 3-5 and 6-9, so the last cell takes the spare piece, and one downloading piece out
// of its four gives 255 / 4 = 63.
TEST(PieceBar, CellsCoverEveryPieceAndScaleTo255) {
    std::vector<bool> have(10, false);
    have[0] = have[1] = have[2] = true;
    const auto three = bs::compress_pieces(have, {6}, 3);
    EXPECT_EQ(three.have, (std::vector<std::uint8_t>{255, 0, 0}));
    EXPECT_EQ(three.downloading, (std::vector<std::uint8_t>{0, 0, 63}));  // 1 of pieces 6-9
    // There are never more cells than pieces: asking for 50 with two pieces gives two cells, each
    // showing one piece in full or not at all.
    const auto many = bs::compress_pieces({true, false}, {}, 50);
    EXPECT_EQ(many.have, (std::vector<std::uint8_t>{255, 0}));
    // Zero cells is a valid request and gives an empty bar, so the cell width must not be computed
    // by dividing by it.
    EXPECT_TRUE(bs::compress_pieces(have, {}, 0).have.empty());
    EXPECT_EQ(bs::compress_pieces({false, true, false, false}, {}, 1).have, std::vector<std::uint8_t>{63});
}

// Each test starts with a seeder that already holds the whole torrent. Members are destroyed in
// reverse order, so the seeder's handle is released before the engines that started it.
class Details : public ::testing::Test {
protected:
    void SetUp() override {
        // The data must be on disk before the torrent is added from the same folder: the seeder
        // has no peer to fetch it from and could not complete otherwise.
        torrent.write_data(engines.dir() / "seed");
        seeder = engines.start("seed");
        engines.add(*seeder, torrent, engines.dir() / "seed");
        // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on a
        // complete seeder and a filled hash.
        ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*seeder, torrent));
        hash = fw_test::hash_text(torrent);
    }

    fw_test::SettingsStore store{fw_test::SettingsStore::Start::migrated};
    fw_test::EngineFixture engines;
    // The 620000 bytes make 37 full pieces of 16384 and a shorter last one, 38 in all. The end of
    // a.bin at 600000 falls inside piece 36, which it shares with sub/b.bin. The empty file covers
    // no piece.
    live_test::GeneratedTorrent torrent =
        live_test::generate_torrent("set", {{"a.bin", 600000}, {"sub/b.bin", 20000}, {"empty", 0}}, 16384, 12);
    std::shared_ptr<swarmkeep::session::Session> seeder;
    std::string hash;
};

TEST_F(Details, FilesOfACompleteTorrentAndTheirPlaces) {
    const auto list = bs::files(store.config(), *seeder, hash);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].path, "sub/b.bin");
    for (const auto& f : list) {
        EXPECT_FLOAT_EQ(f.progress, 1.0f) << f.path;
        EXPECT_TRUE(f.included);
    }
    EXPECT_EQ(bs::file_path(*seeder, hash, 1), engines.dir() / "seed" / "set" / "sub" / "b.bin");
    // Index 3 is one past the last file. Both a bad index and an unknown hash give an empty result
    // instead of a path.
    EXPECT_FALSE(bs::file_path(*seeder, hash, 3));
    EXPECT_FALSE(bs::file_path(*seeder, std::string(40, 'e'), 0));
    // 100 cells are asked for but only 38 pieces exist, so each cell stands for one piece.
    const auto bar = bs::piece_map(*seeder, hash, 100);
    EXPECT_EQ(bar.have, std::vector<std::uint8_t>(38, 255));  // 620000 bytes in pieces of 16 KiB
    EXPECT_EQ(bar.downloading, std::vector<std::uint8_t>(38, 0));
}

TEST_F(Details, ALeecherShowsItsSelectionProgressAndItsPeer) {
    auto leecher = engines.start("leech");
    swarmkeep::session::AddParams params;
    // Leaving out file 1 lets the torrent finish without all of sub/b.bin. The file list still
    // shows all three files and marks the skipped one as not included.
    params.only_files = std::vector<std::size_t>{0, 2};
    auto handle = engines.add(*leecher, torrent, engines.dir() / "leech", params);
    ASSERT_TRUE(fw_test::wait_until([&] { return handle.live().has_value(); }));
    auto before = bs::files(store.config(), *leecher, hash);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_FLOAT_EQ(before[0].progress, 0.0f);
    EXPECT_FALSE(before[1].included);
    EXPECT_FLOAT_EQ(before[2].progress, 1.0f);  // zero length
    EXPECT_TRUE(bs::peers(*leecher, hash).empty());

    // A slow seeder of the same data, so that the peer is seen connected while the
    // view is polled.
    auto slow = engines.start("slow");
    swarmkeep::session::AddParams slow_params;
    // The limit stretches the transfer over several polls; an unlimited one could end before a
    // poll sees the peer.
    slow_params.ratelimit_upload_bps = 150000;
    // It uses the first seeder's folder, so it finds the data there and completes without
    // downloading.
    engines.add(*slow, torrent, engines.dir() / "seed", slow_params);
    ASSERT_TRUE(fw_test::EngineFixture::wait_complete(*slow, torrent));
    ASSERT_TRUE(handle.add_peer(*slow->listen_addr(), swarmkeep::PeerSource::Initial).value());
    // The samples live outside the polling lambda because the peer may be gone from the list by
    // the time the download has finished.
    std::optional<bs::PeerSummary> seen;
    std::optional<swarmkeep::SourceCount> by_source;
    ASSERT_TRUE(fw_test::wait_until(
        [&] {
            for (const auto& c : handle.peer_counts_by_source()) {
                by_source = c;
            }
            for (const auto& p : bs::peers(*leecher, hash)) {
                // With equal byte counts the newer sample wins, so a peer first seen with nothing
                // fetched is still replaced when only its state has changed.
                if (!seen || p.fetched_bytes >= seen->fetched_bytes) {
                    seen = p;
                }
            }
            // The completion test comes after the sampling, so the views are read at least once
            // even if the first poll finds the torrent finished.
            return fw_test::EngineFixture::finished(handle);
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->addr, slow->listen_addr()->to_string());
    EXPECT_EQ(seen->state, "live");
    EXPECT_GT(seen->fetched_bytes, 0u);
    // The slow seeder was given to the torrent directly, and has every piece.
    ASSERT_TRUE(by_source);
    EXPECT_EQ(by_source->source, swarmkeep::PeerSource::Initial);
    EXPECT_EQ(by_source->live, 1u);
    EXPECT_EQ(by_source->seeds, 1u);
    EXPECT_FLOAT_EQ(bs::files(store.config(), *leecher, hash)[0].progress, 1.0f);

    // block_on waits for the pause to end before the peer list is read. The piece bar remains
    // available while the torrent is paused.
    ASSERT_TRUE(swarmkeep::runtime::block_on(engines.rt(), leecher->pause(handle)));
    EXPECT_TRUE(bs::peers(*leecher, hash).empty());
    const auto bar = bs::piece_map(*leecher, hash, 4);
    ASSERT_EQ(bar.have.size(), 4u);
    // The first of four cells covers only pieces from the start of a.bin, so it must be full. The
    // last cell includes piece 37, which belongs only to the file that was not selected.
    EXPECT_EQ(bar.have[0], 255);
}

TEST_F(Details, PaddingFilesStayHiddenUnlessAskedAndKeepTheirIndexes) {
    using swarmkeep_bencode::BencodeValue;
    using List = BencodeValue::List;
    using Dict = BencodeValue::Dict;
    // The 100 bytes of a.bin and 16284 of padding fill exactly one piece, so b.bin starts on a
    // piece boundary. Its 20000 bytes need two more pieces, hence three hashes of 20 bytes.
    const BencodeValue info(
        Dict{{"name", "padded"},
             {"piece length", 16384},
             {"pieces", std::string(3 * 20, '\0')},
             {"files", List{BencodeValue(Dict{{"length", 100}, {"path", List{"a.bin"}}}),
                            BencodeValue(Dict{{"length", 16284}, {"path", List{".pad", "16284"}}, {"attr", "p"}}),
                            BencodeValue(Dict{{"length", 20000}, {"path", List{"b.bin"}}})}}});
    const auto bytes = BencodeValue(Dict{{"info", info}}).encode().value();
    live_test::GeneratedTorrent padded;
    padded.torrent_bytes.assign(bytes.begin(), bytes.end());
    swarmkeep::session::AddParams params;
    params.paused = true;
    engines.add(*seeder, padded, engines.dir() / "padded", params);
    // The seeder also holds the fixture's torrent, so the padded one is picked out by name. An
    // empty string means it was not found, which the assertion below catches.
    const auto any = [&] {
        for (const auto& [id, t] : seeder->torrents()) {
            if (t.name() == "padded") {
                return t.info_hash().to_hex();
            }
        }
        return std::string();
    }();
    ASSERT_FALSE(any.empty());
    const auto hidden = bs::files(store.config(), *seeder, any);
    ASSERT_EQ(hidden.size(), 2u);
    // Hiding the padding must not renumber the files: b.bin keeps index 2, its place in the
    // torrent, because file_path and only_files take such indexes.
    EXPECT_EQ(hidden[0].index, 0u);
    EXPECT_EQ(hidden[1].index, 2u);
    // The same call shows the padding file once the setting is stored, with no restart and without
    // adding the torrent again.
    store.put("ui.show_padding_files", "true");
    EXPECT_EQ(bs::files(store.config(), *seeder, any).size(), 3u);
}

}  // namespace
