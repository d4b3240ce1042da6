// Fetching the info dictionary from one peer: the per-piece transfer, and fetches
// from fake peers that serve it well, badly, hostilely or not at all; each ends
// with its error within the configured limits and leaves nothing behind.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "peer_info_reader/peer_info_reader.hpp"
#include "support/conn_support.hpp"
#include "swarmkeep/bencode/sha.hpp"
#include "swarmkeep/bencode/writer.hpp"

namespace {

// Test listings show a case by its name.
template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

namespace asio = boost::asio;
namespace pp = swarmkeep_peer_protocol;
namespace sds = swarmkeep_dualstack_sockets;
namespace pir = swarmkeep::peer_info_reader;
using asio::experimental::awaitable_operators::operator&&;
using conn_test::Bytes;
using conn_test::tcp;
using namespace std::chrono_literals;

const conn_test::Id20 k_ours = conn_test::id_from_text("-FW0001-ourselves123");
const conn_test::Id20 k_theirs = conn_test::id_from_text("-TR3000-theirs123456");
constexpr auto k_limit = 5000ms;

// A valid info dictionary of a single file with `pieces` pieces of 16 KiB.
Bytes make_info(std::size_t pieces) {
    Bytes out;
    swarmkeep_bencode::Writer w(out);
    // Each piece adds 20 bytes here, so the piece count sets the dictionary's size: 2000 pieces
    // give 40,000 bytes of hashes and 40,072 in all.
    Bytes hashes(pieces * 20, std::byte{0x42});
    // Bencoded dictionaries need their keys in sorted order, so a new key has to go in at its
    // place and not at the end.
    w.begin_dict()
        .key("length")
        .integer(static_cast<std::int64_t>(pieces) * 16384)
        .key("name")
        .string("file.bin")
        .key("piece length")
        .integer(16384)
        .key("pieces")
        .bytes(hashes)
        .end();
    (void)w.finish();
    return out;
}

conn_test::Id20 hash_of(const Bytes& info) { return swarmkeep_bencode::sha1(info).array(); }

// The message holds a view of bytes, so the buffer has to stay alive while the message is used.
pp::UtMetadataData data_of(const Bytes& bytes, std::uint32_t piece, std::uint32_t total) {
    return pp::UtMetadataData{piece, total, pp::ByteView(bytes), {}};
}

// --- the transfer state ---

TEST(MetadataTransfer, PieceCountFollowsTheSize) {
    // The count rounds up: no bytes need no piece, one byte past 16384 needs a second one, and
    // 33554432 / 16384 gives exactly 2048.
    EXPECT_EQ(pir::MetadataTransfer(0).piece_count(), 0u);
    EXPECT_EQ(pir::MetadataTransfer(16384).piece_count(), 1u);
    EXPECT_EQ(pir::MetadataTransfer(16385).piece_count(), 2u);
    EXPECT_EQ(pir::MetadataTransfer(33554432).piece_count(), 2048u);
}

TEST(MetadataTransfer, AssemblesPiecesInAnyOrder) {
    // The smallest size with two pieces, the second holding a single byte. This covers a full and
    // a short piece at once.
    Bytes info(16385);
    for (std::size_t i = 0; i < info.size(); ++i) {
        info[i] = static_cast<std::byte>(i * 13);
    }
    pir::MetadataTransfer t(16385);
    const Bytes last(info.begin() + 16384, info.end());
    const Bytes first(info.begin(), info.begin() + 16384);
    // The returned flag says whether the transfer is complete: false while piece 0 is missing,
    // true once it fills the gap.
    auto r = t.record_piece(1, 16385, data_of(last, 1, 16385));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    r = t.record_piece(0, 16385, data_of(first, 0, 16385));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(t.take_bytes(), info);
}

TEST(MetadataTransfer, MemoryGrowsOnlyWithPiecesReceived) {
    // A peer may claim the largest size; nothing of it is taken up front.
    pir::MetadataTransfer t(33554432);
    EXPECT_EQ(t.held_bytes(), 0u);
    const Bytes piece(16384, std::byte{1});
    // Piece 7 is stored on its own: space is not taken for the seven pieces before it, nor for the
    // rest of the 2048.
    ASSERT_TRUE(t.record_piece(7, 33554432, data_of(piece, 7, 33554432)));
    EXPECT_EQ(t.held_bytes(), 16384u);
}

// total is the size the transfer is created with and message_total the size the message claims;
// they differ in the last case, which shows that the former decides.
struct RecordCase {
    const char* name;
    std::uint32_t total;
    std::uint32_t index;
    std::size_t len;
    std::uint32_t message_total;
    const char* error;
};

class MetadataTransferRefuses : public ::testing::TestWithParam<RecordCase> {};

TEST_P(MetadataTransferRefuses, APieceThatDoesNotFit) {
    const RecordCase& c = GetParam();
    pir::MetadataTransfer t(c.total);
    const Bytes data(c.len, std::byte{7});
    auto r = t.record_piece(c.index, c.message_total, data_of(data, c.index, c.message_total));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
}

// A transfer of 16385 bytes has pieces 0 and 1, which must hold exactly 16384 bytes and 1 byte.
// Index 2 is refused although its data has a full piece's length.
INSTANTIATE_TEST_SUITE_P(Cases, MetadataTransferRefuses,
                         ::testing::Values(RecordCase{"index_equal_to_count", 16385, 2, 16384, 16385, "wrong index"},
                                           RecordCase{"short_piece", 16385, 0, 100, 16385,
                                                      "expected length of piece 0 to be 16384, but got 100"},
                                           RecordCase{"long_last_piece", 16385, 1, 2, 16385,
                                                      "expected length of piece 1 to be 1, but got 2"},
                                           // A message claiming a larger total cannot make the last piece longer.
                                           RecordCase{"last_piece_sized_by_a_lying_total", 16385, 1, 16384, 32768,
                                                      "expected length of piece 1 to be 1, but got 16384"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(MetadataTransfer, APieceTwiceIsRefused) {
    pir::MetadataTransfer t(16385);
    const Bytes piece(16384, std::byte{1});
    ASSERT_TRUE(t.record_piece(0, 16385, data_of(piece, 0, 16385)));
    auto r = t.record_piece(0, 16385, data_of(piece, 0, 16385));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "already received piece 0");
}

// --- fetches from fake peers ---

enum class Serve { Normal, Reversed, Corrupt, Twice, Nothing, RejectAll, OversizedTotal };

// The remote end of a fetch, scripted through its fields. A test sets them before the fetch
// starts; run then reads them to shape the handshake and each answer, and fills in frames,
// requests and closed_by_us for the checks afterwards.
struct FakeSeeder {
    Bytes info;
    conn_test::Id20 info_hash{};
    std::uint64_t reserved = pp::reserved_bits::extension_protocol | pp::reserved_bits::fast_extension;
    std::optional<std::uint32_t> metadata_size;  // what the extended handshake claims
    bool announce_ut_metadata = true;
    Serve serve = Serve::Normal;
    // Answer to hash requests: hashes (false), a reject (true), nothing (none).
    std::optional<bool> reject_hashes;
    // Seen from our side:
    std::vector<std::string> frames;
    // Counts requests for metadata pieces; hash requests are answered earlier in the loop or
    // skipped, and appear in frames alone.
    std::uint32_t requests = 0;
    bool closed_by_us = false;

    // The last piece takes what is left: with 40,072 bytes, piece 2 starts at 32768 and has 7304
    // bytes.
    Bytes piece_bytes(std::uint32_t piece) const {
        const std::size_t at = std::size_t{piece} * 16384;
        const std::size_t len = std::min<std::size_t>(16384, info.size() - at);
        Bytes b(info.begin() + static_cast<std::ptrdiff_t>(at), info.begin() + static_cast<std::ptrdiff_t>(at + len));
        // Flipping one bit keeps the length right, so the piece is accepted on arrival and the
        // damage shows up in the checksum of the whole dictionary.
        if (serve == Serve::Corrupt) {
            b[0] ^= std::byte{1};
        }
        return b;
    }

    asio::awaitable<void> send_piece(tcp::socket& s, std::uint32_t piece) const {
        const Bytes data = piece_bytes(piece);
        // Just the total in the data message is inflated; the handshake still claims the size set
        // in metadata_size, so the fetch gets as far as asking for pieces.
        const std::uint32_t total =
            serve == Serve::OversizedTotal ? 41943040u : static_cast<std::uint32_t>(info.size());
        const Bytes frame = conn_test::message_bytes(
            pp::Message::Extended{pp::ExtendedMessage(pp::UtMetadata(pp::UtMetadata::Data{piece, total, data, {}}))},
            pp::ExtendedMessageIds::ours());
        co_await conn_test::send_all(s, frame);
    }

    // Reads the 68-byte handshake, sends its own opening, then logs every frame and answers by the
    // script until no further frame can be read. That is the loop's normal way out, and it is what
    // sets closed_by_us.
    asio::awaitable<void> run(tcp::socket& s) {
        (void)co_await conn_test::read_exact(s, 68, k_limit);
        pp::ExtendedHandshake hs;
        // Our own ids, so that what we send it decodes with the codec's ids.
        hs.m = announce_ut_metadata ? pp::ExtendedMessageIds::ours() : pp::ExtendedMessageIds{std::nullopt, 1};
        hs.metadata_size = metadata_size;
        Bytes opening = conn_test::handshake_bytes(reserved, info_hash, k_theirs);
        if ((reserved & pp::reserved_bits::extension_protocol) != 0) {
            if (!announce_ut_metadata) {
                // The codec writes both ids or none; leave "m" out by a hand-made body.
                const Bytes body = conn_test::bytes_of("d1:md6:ut_pexi1ee13:metadata_sizei" +
                                                       std::to_string(metadata_size.value_or(0)) + "ee");
                // A message header made by hand: four length bytes, the extended message id 20,
                // then 0 for the extended handshake. The length counts those two id bytes too, and
                // only its low byte is filled, so the body must stay at 253 bytes or fewer.
                Bytes frame = {std::byte{0},  std::byte{0}, std::byte{0}, static_cast<std::byte>(body.size() + 2),
                               std::byte{20}, std::byte{0}};
                opening = conn_test::concat({opening, frame, body});
            } else {
                opening = conn_test::concat(
                    {opening, conn_test::message_bytes(pp::Message::Extended{pp::ExtendedMessage(hs)})});
            }
        }
        co_await conn_test::send_all(s, opening);
        std::vector<std::uint32_t> pending;
        for (;;) {
            auto frame = co_await conn_test::read_frame(s, k_limit);
            if (!frame) {
                closed_by_us = true;
                co_return;
            }
            auto m = pp::Message::deserialize(pp::ByteView(*frame));
            if (!m) {
                frames.push_back("<undecodable>");
                continue;
            }
            frames.push_back(m->value.to_string());
            // Without a value in reject_hashes the request falls through to the check below and
            // gets no answer. With false the reply carries 64 bytes, which are two hashes of 32
            // bytes.
            if (const auto* hr = m->value.get_if<pp::Message::HashRequest>(); hr != nullptr && reject_hashes) {
                const Bytes hashes(64, std::byte{0x11});
                const pp::HashRequest r = *hr;
                const Bytes reply = *reject_hashes ? conn_test::message_bytes(pp::Message::HashReject{r})
                                                   : conn_test::message_bytes(pp::Message::Hashes{{r, hashes}});
                co_await conn_test::send_all(s, reply);
                continue;
            }
            // Each step passes null on when the frame is something else, so Unchoke, Interested
            // and other messages are logged above but neither counted nor answered.
            const auto* ext = m->value.get_if<pp::Message::Extended>();
            const auto* ut = ext ? ext->message.get_if<pp::UtMetadata>() : nullptr;
            const auto* req = ut ? ut->get_if<pp::UtMetadata::Request>() : nullptr;
            if (req == nullptr) {
                continue;
            }
            ++requests;
            const std::uint32_t count = static_cast<std::uint32_t>((info.size() + 16383) / 16384);
            switch (serve) {
            case Serve::Normal:
            case Serve::Corrupt:
            case Serve::OversizedTotal:
                co_await send_piece(s, req->piece);
                break;
            case Serve::Twice:
                // The second copy of piece 0 follows the first at once, while the other pieces are
                // still missing, so the repeat is met before the dictionary is complete.
                co_await send_piece(s, req->piece);
                co_await send_piece(s, req->piece);
                break;
            case Serve::Reversed:
                // Holds back every answer until all requests are in, which works because the
                // reader sends its requests without waiting for the pieces. The last requested
                // piece then goes out first.
                pending.push_back(req->piece);
                if (pending.size() == count) {
                    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
                        co_await send_piece(s, *it);
                    }
                }
                break;
            case Serve::RejectAll: {
                const Bytes reject = conn_test::message_bytes(
                    pp::Message::Extended{pp::ExtendedMessage(pp::UtMetadata(pp::UtMetadata::Reject{req->piece}))},
                    pp::ExtendedMessageIds::ours());
                co_await conn_test::send_all(s, reject);
                break;
            }
            case Serve::Nothing:
                break;
            }
        }
    }
};

class MetadataFetch : public ::testing::Test {
protected:
    MetadataFetch() {
        options.read_write_timeout = 500ms;
        connector = std::move(*swarmkeep::stream_connect::StreamConnector::create({}));
        seeder.info = make_info(2000);  // about 40 KB: three metadata pieces
        // Hash and size are derived from info here once; a test that changes info must set both
        // again, or it fails on the checksum or the size first.
        seeder.info_hash = hash_of(seeder.info);
        seeder.metadata_size = static_cast<std::uint32_t>(seeder.info.size());
    }

    struct Outcome {
        std::optional<swarmkeep::Result<pir::FetchedInfo>> result;
        bool ended = false;
    };

    // Runs the reader and the fake peer together and waits for both. A failed fetch is returned as
    // a value, not thrown, so && does not cancel the fake peer, which goes on to see the
    // connection close. Its void result drops out, leaving the reader's result.
    Outcome fetch(std::shared_ptr<const pir::V2MetadataHook> hook = nullptr) {
        // The lambdas must outlive their coroutines, which reach the captures through them;
        // run_to_end returns before they go out of scope.
        auto task = [&]() -> asio::awaitable<swarmkeep::Result<pir::FetchedInfo>> {
            auto fake = [&]() -> asio::awaitable<void> {
                auto s = co_await listener.accept();
                co_await seeder.run(s);
            };
            co_return co_await (pir::read_metainfo_from_peer(
                                    sds::SocketAddr(sds::IpAddr::v4({127, 0, 0, 1}), listener.port()), k_ours,
                                    seeder.info_hash, options, connector, std::string("Ferrowisp 0.1"), hook) &&
                                fake());
        };
        auto r = conn_test::run_to_end(io, task(), 30s);
        return Outcome{std::move(r.value), r.ended};
    }

    // Besides naming the outcome, this checks that nothing was left running and that the
    // connection was closed, so each test that calls it covers the cleanup too. The bracketed
    // texts mark outcomes that have no error message.
    std::string error_of(const Outcome& out) {
        EXPECT_TRUE(out.ended) << "a task or socket was left behind";
        EXPECT_TRUE(seeder.closed_by_us) << "the connection was not closed";
        if (!out.result) {
            return "<no result>";
        }
        if (*out.result) {
            return "<success>";
        }
        return out.result->error().message();
    }

    // Declared before the listener, which is built on it and has to be destroyed first.
    asio::io_context io;
    conn_test::Listener listener{io};
    swarmkeep::peer_connection::PeerConnectionOptions options;
    std::shared_ptr<swarmkeep::stream_connect::StreamConnector> connector;
    FakeSeeder seeder;
};

TEST_F(MetadataFetch, AssemblesCheckesAndParsesTheDictionary) {
    seeder.serve = Serve::Reversed;
    auto out = fetch();
    ASSERT_EQ(error_of(out), "<success>");
    const auto& got = **out.result;
    EXPECT_EQ(*got.info_bytes, seeder.info);
    EXPECT_EQ(got.info.piece_count(), 2000u);
    EXPECT_EQ(got.info.raw.data(), got.info_bytes->data());  // the parse refers into the bytes handed back
    // Unchoke from the writer, then the handler's Unchoke, Interested and one request per piece.
    ASSERT_GE(seeder.frames.size(), 6u);
    EXPECT_TRUE(seeder.frames[0].starts_with("Extended")) << seeder.frames[0];
    EXPECT_EQ(seeder.requests, 3u);
}

// setup changes the seeder after the fixture has made it able to serve, so each case departs from
// a working fetch in one setting.
struct FailCase {
    const char* name;
    std::function<void(FakeSeeder&)> setup;
    const char* error;
};

class MetadataFetchFails : public MetadataFetch, public ::testing::WithParamInterface<FailCase> {};

TEST_P(MetadataFetchFails, WithItsError) {
    GetParam().setup(seeder);
    EXPECT_EQ(error_of(fetch()), GetParam().error);
}

// claims_too_much is one byte over the largest accepted size, 33554432. The oversized total is
// refused while the message is decoded, before the piece reaches the transfer.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataFetchFails,
    ::testing::Values(
        FailCase{"no_extension_protocol", [](FakeSeeder& s) { s.reserved = pp::reserved_bits::fast_extension; },
                 "this peer does not support extended handshaking, which is a prerequisite to download metadata"},
        FailCase{"no_metadata_size", [](FakeSeeder& s) { s.metadata_size.reset(); },
                 "peer does not have metadata_size"},
        FailCase{"no_ut_metadata", [](FakeSeeder& s) { s.announce_ut_metadata = false; },
                 "peer does not support ut_metadata"},
        FailCase{"claims_too_much", [](FakeSeeder& s) { s.metadata_size = 33554433; },
                 "metadata size 33554433 is too big"},
        FailCase{"wrong_piece", [](FakeSeeder& s) { s.serve = Serve::Corrupt; }, "info checksum invalid"},
        FailCase{"piece_twice", [](FakeSeeder& s) { s.serve = Serve::Twice; }, "already received piece 0"},
        FailCase{"oversized_total_in_data", [](FakeSeeder& s) { s.serve = Serve::OversizedTotal; },
                 "error deserializing message: ut_metadata: total_size 41943040 is too big"},
        FailCase{"silent", [](FakeSeeder& s) { s.serve = Serve::Nothing; }, "timeout reading"},
        // A rejected piece is not asked for again; the peer then says nothing.
        FailCase{"rejects_everything", [](FakeSeeder& s) { s.serve = Serve::RejectAll; }, "timeout reading"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(MetadataFetch, ClaimingMoreThanItSendsMakesTheLastPieceTooShort) {
    // The claim becomes 56,456 bytes, so piece 2 is no longer the last and should be full. Pieces
    // 0 and 1 are full either way and pass; piece 2 brings the 7304 bytes that are left.
    seeder.metadata_size = static_cast<std::uint32_t>(seeder.info.size() + 16384);
    EXPECT_EQ(error_of(fetch()),
              "expected length of piece 2 to be 16384, but got " + std::to_string(seeder.info.size() % 16384));
}

TEST_F(MetadataFetch, TheLargestAllowedSizeIsAcceptedAndRequestedInFull) {
    options.read_write_timeout = 5s;  // room for the fake peer to read all 2048 requests
    seeder.metadata_size = 33554432;
    seeder.serve = Serve::Nothing;
    auto out = fetch();
    EXPECT_EQ(error_of(out), "timeout reading");
    EXPECT_EQ(seeder.requests, 2048u);
}

TEST_F(MetadataFetch, ZeroSizeSendsInterestButNoRequest) {
    seeder.metadata_size = 0;
    auto out = fetch();
    // There is no piece whose arrival could complete the fetch, so it ends with the read timeout
    // and not with an empty success.
    EXPECT_EQ(error_of(out), "timeout reading");
    EXPECT_EQ(seeder.requests, 0u);
    EXPECT_NE(std::find(seeder.frames.begin(), seeder.frames.end(), "Interested"), seeder.frames.end());
}

TEST_F(MetadataFetch, TrailingBytesAfterTheDictionaryAreAParseError) {
    seeder.info.push_back(std::byte{'x'});
    // Hash and size are renewed so that the longer dictionary passes the checksum and the failure
    // comes from the parser.
    seeder.info_hash = hash_of(seeder.info);
    seeder.metadata_size = static_cast<std::uint32_t>(seeder.info.size());
    auto out = fetch();
    ASSERT_TRUE(out.result);
    ASSERT_FALSE(*out.result);
    EXPECT_TRUE(out.result->error().chain().find("trailing") != std::string::npos) << out.result->error().chain();
}

// --- with a v2 metadata hook ---

class FakeHook final : public pir::V2MetadataHook {
public:
    std::string debug_text() const override { return "fake v2 hook"; }
    // Ignores its arguments and returns the flag, so a test can make the hook disagree with the
    // real SHA-1 either way.
    bool verify_info(pir::ByteView, const swarmkeep::InfoHash20&) const override { return verifies; }
    swarmkeep::base::Result<std::vector<pp::HashRequest>> hash_requests(pir::ByteView) const override {
        return requests;
    }
    swarmkeep::base::Result<bool> accept_hashes(const pp::HashRequest&, std::span<const pir::Hash32> h) const override {
        accepted += h.size();
        return true;
    }
    swarmkeep::base::Result<pir::ByteBuffer> substitute_info(pir::ByteView info) const override {
        return pir::ByteBuffer(info.begin(), info.end());
    }

    bool verifies = true;
    std::vector<pp::HashRequest> requests;
    mutable std::size_t accepted = 0;
};

TEST_F(MetadataFetch, WithAHookOnlyItsCheckDecides) {
    auto hook = std::make_shared<FakeHook>();
    // The seeder serves the right dictionary under its right hash, so the SHA-1 check alone would
    // have passed; the error shows that the hook's answer replaces it.
    hook->verifies = false;
    EXPECT_EQ(error_of(fetch(hook)), "info checksum invalid");
}

TEST_F(MetadataFetch, AHookNeedingNoLayersDeliversAtOnce) {
    auto hook = std::make_shared<FakeHook>();
    seeder.info_hash = conn_test::Id20{};  // not the SHA-1 of the dictionary: only the hook can accept it
    auto out = fetch(hook);
    EXPECT_EQ(error_of(out), "<success>");
    for (const auto& f : seeder.frames) {
        EXPECT_FALSE(f.starts_with("HashRequest")) << f;
    }
}

struct LayerCase {
    const char* name;
    bool reject;
    const char* outcome;
};

class PieceLayers : public MetadataFetch, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(PieceLayers, AreFetchedOnTheSameConnection) {
    auto hook = std::make_shared<FakeHook>();
    hook->requests.push_back(pp::HashRequest{{}, 0, 0, 2, 0});
    // Either value makes the fake peer answer hash requests; left unset, it would stay silent.
    seeder.reject_hashes = GetParam().reject;
    auto out = fetch(hook);
    EXPECT_EQ(error_of(out), GetParam().outcome);
    EXPECT_NE(std::find_if(seeder.frames.begin(), seeder.frames.end(),
                           [](const std::string& f) { return f.starts_with("HashRequest"); }),
              seeder.frames.end());
    // Two is the 64 bytes of the reply split into hashes of 32 bytes; a reject delivers nothing to
    // the hook.
    EXPECT_EQ(hook->accepted, GetParam().reject ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PieceLayers,
                         ::testing::Values(LayerCase{"answered", false, "<success>"},
                                           LayerCase{"rejected", true, "peer rejected our hash request"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
