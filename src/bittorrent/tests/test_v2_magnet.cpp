// Resolving a v2-only magnet: the info check, the hash requests planned for each
// file, answers from the seeding side's own hash source accepted until the
// metadata is whole, answers that are short, off the plan or do not prove the
// root refused, and the v1 view's pieces checked against the real files.
#include "bittorrent/v2_magnet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "bittorrent/torrent_create.hpp"
#include "bittorrent/v2_engine.hpp"
#include "bittorrent/v2_hashes.hpp"
#include "support/programs.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/bencode/sha.hpp"

namespace {

namespace fs = std::filesystem;
namespace v2 = bittorrent::v2;
namespace tc = bittorrent::torrent_create;
using BV = swarmkeep_bencode::BencodeValue;
using bittorrent::testing::read_file;
using bittorrent::testing::TempDir;
using bittorrent::testing::write_random_file;
using swarmkeep_bencode::ByteBuffer;
using swarmkeep_peer_protocol::HashRequest;
using Wire = v2::V2Magnet::WireHash;

std::array<std::byte, 32> filled(std::uint8_t b) {
    std::array<std::byte, 32> a;
    a.fill(std::byte{b});
    return a;
}

// A v2 info dictionary with one file per (name, length), each given a made-up root.
ByteBuffer info_of(const std::vector<std::pair<std::string, std::int64_t>>& files, std::int64_t piece_length) {
    BV::Dict tree;
    std::uint8_t fill = 1;
    for (const auto& [name, length] : files) {
        const auto root = filled(fill++);
        BV::Dict attrs{{"length", BV(length)}, {"pieces root", BV(swarmkeep_bencode::ByteView(root))}};
        tree.emplace_back(name, BV(BV::Dict{{"", BV(std::move(attrs))}}));
    }
    return *BV(BV::Dict{{"meta version", BV(2)},
                        {"name", BV("t")},
                        {"piece length", BV(piece_length)},
                        {"file tree", BV(std::move(tree))}})
                .encode();
}

swarmkeep::InfoHash20 truncated(const v2::Id32& h) {
    swarmkeep::InfoHash20 out;
    std::memcpy(out.data(), h.bytes().data(), 20);
    return out;
}

// --- planning ---

struct PlanCase {
    std::string name;
    std::int64_t length;
    std::int64_t piece_length;
    std::size_t requests;
    std::uint32_t base_layer;
    std::uint32_t length_each;
    std::uint32_t proof_layers;
};

class Plan : public testing::TestWithParam<PlanCase> {};

TEST_P(Plan, RequestsCoverThePaddedPieceLayerInRunsOfAtMost512) {
    const auto& c = GetParam();
    v2::V2Magnet magnet;
    const auto requests = magnet.hash_requests(info_of({{"a", c.length}}, c.piece_length));
    ASSERT_TRUE(requests) << requests.error().chain();
    ASSERT_EQ(requests->size(), c.requests);
    for (std::size_t i = 0; i < requests->size(); ++i) {
        const auto& r = (*requests)[i];
        EXPECT_EQ(r.pieces_root, filled(1));
        EXPECT_EQ(r.base_layer, c.base_layer);
        EXPECT_EQ(r.index, i * c.length_each);
        EXPECT_EQ(r.length, c.length_each);
        EXPECT_EQ(r.proof_layers, c.proof_layers);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Plan,
                         testing::Values(PlanCase{"one_gib_in_16_kib_pieces", std::int64_t{1} << 30, 16384, 128, 0, 512,
                                                  7},
                                         PlanCase{"five_blocks_in_32_kib_pieces", 5 * 16384, 32768, 1, 1, 4, 0},
                                         PlanCase{"one_piece_exactly", 32768, 32768, 0, 0, 0, 0},
                                         PlanCase{"one_byte_over_one_piece", 16385, 16384, 1, 0, 2, 0}),
                         [](const auto& p) { return p.param.name; });

TEST(V2MagnetPlan, FilesThatFitInOnePieceNeedNoRequestsAndTheViewIsReadyAtOnce) {
    v2::V2Magnet magnet;
    const auto info = info_of({{"a", 100}, {"b", 16384}}, 16384);
    const auto requests = magnet.hash_requests(info);
    ASSERT_TRUE(requests);
    EXPECT_TRUE(requests->empty());
    const auto view = magnet.substitute_info(info);
    ASSERT_TRUE(view) << view.error().chain();
    const auto parsed = swarmkeep_bencode::parse_info(*view);
    ASSERT_TRUE(parsed) << parsed.error().chain();
    EXPECT_EQ(parsed->piece_count(), 2u);
    EXPECT_NE(magnet.piece_verifier(1), nullptr);
    EXPECT_EQ(magnet.piece_verifier(2), nullptr);
}

// Peers may send a dictionary encoded loosely (here a length with a leading zero),
// which the v2 reading takes; the view keeps it as it came, where the engine's
// strict reading of the view does not look, so that a restart finds it again.
TEST(V2MagnetPlan, ALooselyEncodedDictionaryGivesAReadableViewThatKeepsIt) {
    const std::string root(32, 'r');
    const std::string text = "d9:file treed1:ad0:d6:lengthi0100e11:pieces root32:" + root +
                             "eee12:meta versioni2e4:name1:x12:piece lengthi16384ee";
    ByteBuffer info(text.size());
    std::memcpy(info.data(), text.data(), text.size());
    v2::V2Magnet magnet;
    ASSERT_TRUE(magnet.hash_requests(info));
    const auto view = magnet.substitute_info(info);
    ASSERT_TRUE(view) << view.error().chain();
    const auto parsed = swarmkeep_bencode::parse_info(*view);
    ASSERT_TRUE(parsed) << parsed.error().chain();
    EXPECT_EQ(parsed->total_length, 100U);

    // Stored as the engine stores a resolved magnet, it comes back as that torrent.
    const std::string before = "d4:info";
    ByteBuffer stored(before.size());
    std::memcpy(stored.data(), before.data(), before.size());
    stored.insert(stored.end(), view->begin(), view->end());
    stored.push_back(std::byte{'e'});
    swarmkeep::session::AddParams params;
    v2::restore_torrent_hooks(stored, params);
    ASSERT_TRUE(params.info_bytes_override);
    EXPECT_EQ(*params.info_bytes_override, info);
    ASSERT_TRUE(params.info_hash_override);
    EXPECT_TRUE(std::equal(params.info_hash_override->bytes().begin(), params.info_hash_override->bytes().end(),
                           swarmkeep_bencode::sha256(info).bytes().begin()));
    EXPECT_TRUE(params.piece_hash_provider);
    EXPECT_TRUE(params.padded_tail);
}

TEST(V2MagnetPlan, AV1DictionaryIsRefused) {
    v2::V2Magnet magnet;
    const auto v1 = *BV(BV::Dict{{"length", BV(1)},
                                 {"name", BV("a")},
                                 {"piece length", BV(16384)},
                                 {"pieces", BV(std::string(20, 'x'))}})
                         .encode();
    const auto requests = magnet.hash_requests(v1);
    ASSERT_FALSE(requests);
    EXPECT_EQ(requests.error().chain(), "a v2 magnet resolved to a v1 info dictionary");
}

TEST(V2MagnetPlan, AFileTooLargeToFetchTheLayerOfIsRefusedBeforeAnyRequest) {
    v2::V2Magnet magnet;
    // 2^22 pieces of 16 KiB: twice the hashes a magnet may fetch.
    const auto requests = magnet.hash_requests(info_of({{"a", std::int64_t{1} << 36}}, 16384));
    ASSERT_FALSE(requests);
    EXPECT_EQ(requests.error().chain(), "v2 magnet needs too many piece hashes (4194304, at most 2097152)");
}

TEST(V2MagnetVerify, ComparesTheFirst20BytesOfTheSha256) {
    v2::V2Magnet magnet;
    const auto info = info_of({{"a", 1}}, 16384);
    auto hash = truncated(swarmkeep_bencode::sha256(info));
    EXPECT_TRUE(magnet.verify_info(info, hash));
    hash[19] ^= std::byte{1};
    EXPECT_FALSE(magnet.verify_info(info, hash));
}

// --- answers from a real torrent's hash source ---

class V2MagnetResolve : public testing::Test {
protected:
    void SetUp() override {
        files = {{"big.bin", 9 * 16384 + 77}, {"d/mid.bin", 3 * 16384}, {"d/small.bin", 5000}};
        std::uint64_t seed = 3;
        for (const auto& [name, size] : files) {
            write_random_file(dir.path() / "src" / name, size, seed++);
        }
        tc::TorrentCreateOptions o;
        o.source = dir.path() / "src";
        o.version = tc::TorrentVersion::V2;
        o.piece_size = 16384;
        auto bytes = tc::create(o);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        auto meta = v2::parse_torrent_v2(*bytes);
        ASSERT_TRUE(meta && meta->has_value());
        info = (*meta)->info.info_bytes;
        info_hash = truncated((*meta)->info.info_hash_v2);
        source = v2::V2Hashes::from_meta(**meta);
    }

    // What the seeding side sends for a request, as it arrives on the wire.
    std::vector<Wire> answer(const HashRequest& r) const {
        swarmkeep::HashRequestFields f{r.pieces_root, r.base_layer, r.index, r.length, r.proof_layers};
        const auto hashes = source.answer(f);
        EXPECT_TRUE(hashes);
        std::vector<Wire> out;
        for (const auto& h : hashes.value_or(std::vector<bittorrent::Hash32>{})) {
            out.push_back(h.array());
        }
        return out;
    }

    std::vector<HashRequest> plan() {
        auto requests = magnet.hash_requests(info);
        EXPECT_TRUE(requests) << requests.error().chain();
        return requests.value_or(std::vector<HashRequest>{});
    }

    TempDir dir;
    std::vector<std::pair<std::string, std::size_t>> files;
    ByteBuffer info;
    swarmkeep::InfoHash20 info_hash{};
    v2::V2Hashes source;
    v2::V2Magnet magnet;
};

TEST_F(V2MagnetResolve, AnswersCompleteTheMetadataAndTheViewChecksTheRealFiles) {
    ASSERT_TRUE(magnet.verify_info(info, info_hash));
    const auto requests = plan();
    // big.bin (10 pieces) and mid.bin (3 pieces) need their layers; small.bin does not.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(magnet.piece_verifier(0), nullptr);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto done = magnet.accept_hashes(requests[i], answer(requests[i]));
        ASSERT_TRUE(done) << done.error().chain();
        EXPECT_EQ(*done, i + 1 == requests.size());
    }

    const auto view = magnet.substitute_info(info);
    ASSERT_TRUE(view) << view.error().chain();
    EXPECT_EQ(*magnet.substitute_info(ByteBuffer{}), *view);
    const auto parsed = swarmkeep_bencode::parse_info(*view);
    ASSERT_TRUE(parsed) << parsed.error().chain();

    // Every piece of the view, fed the files with their padding, checks out.
    std::vector<std::byte> stream;
    for (const auto& f : parsed->files) {
        if (f.attributes.padding) {
            stream.resize(stream.size() + f.length);
            continue;
        }
        std::string rel;
        for (const auto& c : f.path) {
            rel += (rel.empty() ? "" : "/") + std::string(swarmkeep_bencode::as_text(c));
        }
        const auto data = read_file(dir.path() / "src" / rel);
        stream.insert(stream.end(), data.begin(), data.end());
    }
    ASSERT_EQ(parsed->piece_count(), 14u);
    for (std::uint32_t i = 0; i < parsed->piece_count(); ++i) {
        auto verifier = magnet.piece_verifier(i);
        ASSERT_NE(verifier, nullptr);
        verifier->update(std::span(stream).subspan(std::size_t{i} * 16384, parsed->piece_size(i)));
        EXPECT_TRUE(verifier->finish()) << "piece " << i;
    }
    EXPECT_EQ(magnet.piece_verifier(14), nullptr);
    stream[5 * 16384 + 3] ^= std::byte{1};
    auto verifier = magnet.piece_verifier(5);
    verifier->update(std::span(stream).subspan(5 * 16384, 16384));
    EXPECT_FALSE(verifier->finish());
}

TEST_F(V2MagnetResolve, TheSameAnswerTwiceCountsOnce) {
    const auto requests = plan();
    ASSERT_EQ(requests.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const auto done = magnet.accept_hashes(requests[0], answer(requests[0]));
        ASSERT_TRUE(done);
        EXPECT_FALSE(*done);
    }
    EXPECT_TRUE(magnet.accept_hashes(requests[1], answer(requests[1])).value_or(false));
}

struct BadAnswer {
    std::string name;
    std::function<void(HashRequest&, std::vector<Wire>&)> bend;
    std::string error;
};

class V2MagnetBadAnswer : public V2MagnetResolve, public testing::WithParamInterface<BadAnswer> {};

TEST_P(V2MagnetBadAnswer, IsRefusedAndStoresNothing) {
    const auto requests = plan();
    ASSERT_EQ(requests.size(), 2u);
    // The first request is big.bin's: 16 hashes, the padded layer of its 10 pieces.
    ASSERT_EQ(requests[0].length, 16u);
    HashRequest r = requests[0];
    auto hashes = answer(r);
    GetParam().bend(r, hashes);
    const auto refused = magnet.accept_hashes(r, hashes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), GetParam().error);
    // With the refused answer not stored, the two good ones still leave one missing.
    EXPECT_FALSE(magnet.accept_hashes(requests[1], answer(requests[1])).value_or(true));
    EXPECT_EQ(magnet.piece_verifier(0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, V2MagnetBadAnswer,
    testing::Values(BadAnswer{"one_hash_short", [](HashRequest&, std::vector<Wire>& h) { h.pop_back(); },
                              "peer sent 15 hashes, fewer than the 16 requested"},
                    BadAnswer{"index_off_its_length", [](HashRequest& r, std::vector<Wire>&) { r.index = 3; },
                              "peer sent hashes that do not match the file's pieces root"},
                    BadAnswer{"length_not_a_power_of_two", [](HashRequest& r, std::vector<Wire>&) { r.length = 12; },
                              "peer sent hashes that do not match the file's pieces root"},
                    BadAnswer{"last_byte_of_a_hash_changed",
                              [](HashRequest&, std::vector<Wire>& h) { h[7][31] ^= std::byte{1}; },
                              "peer sent hashes that do not match the file's pieces root"},
                    // A true run of the tree that we never asked for: the whole layer's
                    // first half, proved by its sibling.
                    BadAnswer{"proved_run_off_the_plan",
                              [](HashRequest& r, std::vector<Wire>& h) {
                                  std::vector<bittorrent::Hash32> second;
                                  for (std::size_t i = 8; i < 16; ++i) {
                                      second.emplace_back(h[i]);
                                  }
                                  const auto sibling = tc::merkle_root(second);
                                  h.resize(8);
                                  h.push_back(sibling.array());
                                  r.length = 8;
                                  r.proof_layers = 1;
                              },
                              "peer sent hashes we did not request"}),
    [](const auto& p) { return p.param.name; });

TEST_F(V2MagnetResolve, ARunLongerThanAnyPlanIsRefusedBeforeItIsHashed) {
    const auto requests = plan();
    ASSERT_FALSE(requests.empty());
    HashRequest r = requests[0];
    r.length = 1024;
    const std::vector<Wire> hashes(1024, filled(9));
    const auto refused = magnet.accept_hashes(r, hashes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "peer sent hashes we did not request");
}

TEST_F(V2MagnetResolve, AnAnswerBeforeAnyPlanIsRefused) {
    HashRequest r;
    r.pieces_root = source.files.begin()->first.array();
    r.length = 1;
    r.index = 0;
    // A single hash that is the root itself proves itself.
    const std::vector<Wire> hashes{r.pieces_root};
    const auto refused = magnet.accept_hashes(r, hashes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "peer sent hashes we did not request");
}

}  // namespace

namespace {

TEST(V2MagnetPlan, ATorrentOfEmptyFilesIsRefusedInsteadOfGivingAViewTheEngineCannotRead) {
    // A zero-length file that still names a pieces root (written "i000e").
    const std::string info = std::string("d9:file treed5:a.bind0:d6:lengthi000e11:pieces root32:") +
                             std::string(32, '\x07') + "eee12:meta versioni2e4:name1:t12:piece lengthi16384ee";
    v2::V2Magnet magnet;
    const v2::ByteView bytes(reinterpret_cast<const std::byte*>(info.data()), info.size());
    (void)magnet.hash_requests(bytes);
    const auto view = magnet.substitute_info(bytes);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().chain(), "torrent holds no data (total length 0)");
}

}  // namespace
