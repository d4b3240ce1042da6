// What a live torrent offers a peer in its extended handshake: peer exchange only
// when it runs for the torrent, and the most requests it queues for a peer.
#include <gtest/gtest.h>

#include "support/conn_support.hpp"
#include "support/live_harness.hpp"
#include "support/raw_peer.hpp"
#include "swarmkeep/peer_protocol/extended.hpp"
#include "swarmkeep/peer_protocol/handshake.hpp"
#include "torrent_state/live/peer_handler.hpp"

namespace {

namespace pp = swarmkeep_peer_protocol;
using live_test::MiniSession;

// The body of the first extended handshake (id 20, extended id 0) the peer is sent.
std::optional<conn_test::Bytes> extended_handshake(conn_test::RawPeer& peer) {
    for (int frames = 0; frames < 16; ++frames) {
        const auto body = peer.read_frame();
        if (!body) {
            return std::nullopt;
        }
        if (body->size() >= 2 && (*body)[0] == std::byte{20} && (*body)[1] == std::byte{0}) {
            return conn_test::Bytes(body->begin() + 2, body->end());
        }
    }
    return std::nullopt;
}

struct PexCase {
    const char* name;
    bool disable_pex;
    bool offers_pex;
};

class ExtendedHandshakeOffer : public testing::TestWithParam<PexCase> {};

TEST_P(ExtendedHandshakeOffer, NamesUtPexOnlyWhenPeerExchangeRuns) {
    conn_test::TempDir dir;
    const auto torrent = live_test::generate_torrent("offer", {{"a.bin", 70000}}, 16384, 3);
    torrent.write_data(dir.path());
    auto session = MiniSession::create();
    const auto port = session->listen();
    ASSERT_NE(port, 0);
    swarmkeep::TorrentOptions options;
    options.disable_pex = GetParam().disable_pex;
    auto managed = session->add(torrent, dir.path(), options);
    ASSERT_TRUE(session->wait_live(*managed));

    conn_test::RawPeer peer(port, std::chrono::seconds(10));
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(conn_test::handshake_bytes(pp::reserved_bits::extension_protocol, torrent.info_hash,
                                                     conn_test::id_from_text("raw"))));
    ASSERT_TRUE(peer.read_exact(pp::handshake_len));
    const auto body = extended_handshake(peer);
    ASSERT_TRUE(body);
    const auto ours = pp::ExtendedHandshake::deserialize(*body);
    ASSERT_TRUE(ours) << ours.error().chain();
    EXPECT_EQ(ours->m.ut_metadata, pp::extended_ids::ut_metadata);
    EXPECT_EQ(ours->m.ut_pex.has_value(), GetParam().offers_pex);
    // Peers that pipeline by their own estimate of our rate keep within this, well
    // below the queue at which a peer is dropped.
    EXPECT_EQ(ours->reqq, swarmkeep::torrent_state::live::advertised_request_queue);
    EXPECT_LE(std::uint64_t{*ours->reqq} * 2, swarmkeep::torrent_state::live::max_queued_uploads_per_peer);
}

INSTANTIATE_TEST_SUITE_P(PeerExchange, ExtendedHandshakeOffer,
                         testing::Values(PexCase{"On", false, true}, PexCase{"Off", true, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
