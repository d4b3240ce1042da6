#include "torrent_state/live/piece_selection.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace live = swarmkeep::torrent_state::live;
namespace streaming = swarmkeep::torrent_state::streaming;
using namespace std::chrono_literals;
using live::Instant;
using live::SocketAddr;
using swarmkeep::Bitfield;

namespace {

SocketAddr addr(const char* text) { return SocketAddr::parse(text).value(); }

const SocketAddr k_me = addr("10.0.0.1:6881");
const SocketAddr k_other = addr("10.0.0.2:6881");
const SocketAddr k_third = addr("[2001:db8::3]:6881");
const Instant k_now = Instant{} + 10h;

Bitfield bits(std::size_t size, std::initializer_list<std::uint32_t> set) {
    Bitfield b(size);
    for (auto i : set) {
        b.set(i, true);
    }
    return b;
}

Bitfield all_bits(std::size_t size) {
    Bitfield b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b.set(i, true);
    }
    return b;
}

std::string show(const live::Selection& s) {
    if (const auto* r = std::get_if<live::Reserved>(&s)) {
        return "reserved " + std::to_string(r->piece);
    }
    if (const auto* t = std::get_if<live::TakenOver>(&s)) {
        return "taken " + std::to_string(t->piece) + " from " + t->previous.to_string();
    }
    return "nothing";
}

// A chunk tracker of `pieces` pieces of 16384 bytes with nothing selected, needed or had.
swarmkeep::chunk_tracker::ChunkTracker empty_tracker(std::uint32_t pieces) {
    const std::size_t bits = (pieces + 7) / 8 * 8;
    return swarmkeep::chunk_tracker::ChunkTracker::create(
               std::make_unique<swarmkeep::bitv::InMemoryBitfield>(Bitfield(bits)), Bitfield(bits),
               swarmkeep::Lengths::make(std::uint64_t{pieces} * 16384, 16384).value(), {})
        .value();
}

// A torrent of `pieces` pieces in one file unless files are given; nothing queued or
// had, every piece with availability 5, nothing in flight.
class Torrent {
public:
    explicit Torrent(std::uint32_t pieces) : chunks(empty_tracker(pieces)), locks(pieces), m_pieces(pieces) {
        availability.counts.assign(pieces, 5);
        files = {live::FilePieces{std::uint64_t{pieces} * 16384, 0, pieces}};
        chunks.per_file_have_bytes_mut() = {0};
        order = {0};
        last_piece_index = pieces - 1;
    }

    void queue(std::initializer_list<std::uint32_t> pieces) {
        for (auto p : pieces) {
            chunks.needed_mut().set(p, true);
        }
    }
    void queue_all() {
        for (std::uint32_t p = 0; p < m_pieces; ++p) {
            chunks.needed_mut().set(p, true);
        }
    }
    // Files as piece ranges, each piece 16384 bytes; none had.
    void set_files(std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
        files.clear();
        for (auto [first, end] : ranges) {
            files.push_back(live::FilePieces{std::uint64_t{end - first} * 16384, first, end});
        }
        chunks.per_file_have_bytes_mut().assign(files.size(), 0);
    }
    void complete_file(std::size_t index) { chunks.per_file_have_bytes_mut()[index] = files[index].length; }

    live::SelectionState state() {
        return live::SelectionState{inflight, chunks, order, files, last_piece_index, availability, locks};
    }

    live::InFlightPieces inflight;
    swarmkeep::chunk_tracker::ChunkTracker chunks;
    std::vector<std::size_t> order;
    std::vector<live::FilePieces> files;
    std::uint32_t last_piece_index;
    live::PieceAvailability availability;
    live::PieceLocks locks;

private:
    std::uint32_t m_pieces;
};

live::SelectionContext context(const Bitfield& peer_bits, std::optional<std::chrono::milliseconds> average = {},
                               std::vector<streaming::StreamWindow> windows = {}) {
    return live::SelectionContext{k_me, average, peer_bits, std::move(windows), k_now};
}

// ---- stream windows

TEST(StreamWindows, TwoWindowsTakeTurns) {
    Torrent t(20);
    const Bitfield peer = all_bits(20);
    std::vector<std::string> picks;
    for (int i = 0; i < 6; ++i) {
        auto s = t.state();
        picks.push_back(show(live::select_piece(s, context(peer, {}, {{0, 3}, {10, 12}}))));
    }
    EXPECT_EQ(picks, (std::vector<std::string>{"reserved 0", "reserved 10", "reserved 1", "reserved 11", "reserved 2",
                                               "nothing"}));
    EXPECT_EQ(t.inflight.at(11), (live::InFlightPiece{k_me, k_now}));
}

TEST(StreamWindows, AWindowPastTheLastPieceStopsThere) {
    Torrent t(5);
    const Bitfield peer = all_bits(16);  // claims more pieces than the torrent has
    std::vector<std::string> picks;
    for (int i = 0; i < 3; ++i) {
        auto s = t.state();
        picks.push_back(show(live::select_piece(s, context(peer, {}, {{3, 8}}))));
    }
    EXPECT_EQ(picks, (std::vector<std::string>{"reserved 3", "reserved 4", "nothing"}));
}

TEST(StreamWindows, SkipsHadInFlightAndMissingPieces) {
    Torrent t(20);
    t.chunks.have_mut().bits_mut().set(0, true);
    t.inflight.emplace(1, live::InFlightPiece{k_other, k_now});
    // The peer's bitfield is 8 bits long: pieces from 8 on count as not had.
    const Bitfield peer = bits(8, {0, 1, 3});
    auto s = t.state();
    EXPECT_EQ(show(live::select_piece(s, context(peer, {}, {{0, 20}}))), "reserved 3");
    auto s2 = t.state();
    EXPECT_EQ(show(live::select_piece(s2, context(peer, {}, {{4, 20}}))), "nothing");
}

// ---- queued pieces, file by file

struct FileCase {
    const char* name;
    std::uint32_t pieces;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> files;
    std::vector<std::size_t> order;
    std::vector<std::size_t> complete;
    std::vector<std::uint32_t> queued;  // empty: all
    std::vector<std::uint32_t> peer_has;
    std::vector<std::uint32_t> availability;  // per piece; missing ones 5
    std::uint32_t last_piece_index;           // 0: pieces - 1
    const char* expected;
    friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

class FileScanTest : public testing::TestWithParam<FileCase> {};

TEST_P(FileScanTest, ReservesTheRarestOfTheFirstServableFile) {
    const auto& c = GetParam();
    Torrent t(c.pieces);
    t.set_files(c.files);
    t.order = c.order;
    for (auto f : c.complete) {
        t.complete_file(f);
    }
    if (c.queued.empty()) {
        t.queue_all();
    }
    for (auto p : c.queued) {
        t.chunks.needed_mut().set(p, true);
    }
    for (std::size_t i = 0; i < c.availability.size(); ++i) {
        t.availability.counts[i] = c.availability[i];
    }
    if (c.last_piece_index != 0) {
        t.last_piece_index = c.last_piece_index;
    }
    Bitfield peer(c.pieces);
    for (auto p : c.peer_has) {
        peer.set(p, true);
    }
    auto s = t.state();
    const auto selection = live::select_piece(s, context(peer));
    EXPECT_EQ(show(selection), c.expected);
    if (const auto* r = std::get_if<live::Reserved>(&selection)) {
        EXPECT_FALSE(t.chunks.needed().get(r->piece));
        EXPECT_EQ(t.inflight.at(r->piece), (live::InFlightPiece{k_me, k_now}));
        EXPECT_EQ(t.inflight.size(), 1u);
    } else {
        EXPECT_TRUE(t.inflight.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileScanTest,
    testing::Values(
        // Candidates 5, 7, 6: 7 is the first of the two rarest.
        FileCase{"first_last_then_middle",
                 12,
                 {{5, 8}, {8, 12}, {0, 5}},
                 {2, 0, 1},
                 {2},
                 {},
                 {5, 6, 7},
                 {5, 5, 5, 5, 5, 4, 3, 3},
                 0,
                 "reserved 7"},
        FileCase{"equal_availability_first_wins", 9, {{4, 9}}, {0}, {}, {}, {4, 5, 6, 7, 8}, {}, 0, "reserved 4"},
        FileCase{"last_piece_before_middle",
                 9,
                 {{4, 9}},
                 {0},
                 {},
                 {},
                 {4, 5, 6, 7, 8},
                 {9, 9, 9, 9, 5, 3, 3, 3, 3},
                 0,
                 "reserved 8"},
        FileCase{"moves_on_when_peer_lacks_first_file",
                 6,
                 {{0, 3}, {3, 6}},
                 {0, 1},
                 {},
                 {},
                 {3, 4, 5},
                 {0, 0, 0, 7, 7, 6},
                 0,
                 "reserved 5"},
        FileCase{"earlier_file_wins_over_rarer_later",
                 6,
                 {{0, 3}, {3, 6}},
                 {1, 0},
                 {},
                 {},
                 {0, 1, 2, 3, 4, 5},
                 {0, 0, 0, 9, 9, 9},
                 0,
                 "reserved 3"},
        // 0 (5) is the best, then 3 (1) is taken at once: 1 and 2 (0) are never looked at.
        FileCase{
            "availability_one_reserved_at_once", 4, {{0, 4}}, {0}, {}, {}, {0, 1, 2, 3}, {5, 0, 0, 1}, 0, "reserved 3"},
        FileCase{
            "availability_zero_first_piece", 4, {{0, 4}}, {0}, {}, {}, {0, 1, 2, 3}, {0, 0, 0, 0}, 0, "reserved 0"},
        FileCase{"not_queued_passed_over", 4, {{0, 4}}, {0}, {}, {2}, {0, 1, 2, 3}, {}, 0, "reserved 2"},
        FileCase{"invalid_index_passed_over", 4, {{0, 4}}, {0}, {}, {3}, {0, 1, 2, 3}, {}, 2, "nothing"},
        FileCase{"unknown_file_index_skipped", 4, {{0, 4}}, {7, 0}, {}, {}, {1}, {}, 0, "reserved 1"},
        FileCase{"complete_files_skipped", 6, {{0, 3}, {3, 6}}, {0, 1}, {0}, {}, {0, 1, 2, 4}, {}, 0, "reserved 4"},
        FileCase{"one_piece_file", 3, {{1, 2}}, {0}, {}, {}, {1}, {}, 0, "reserved 1"},
        // A piece shared by two files is offered under the first of them.
        FileCase{
            "shared_boundary_piece", 5, {{0, 3}, {2, 5}}, {1, 0}, {}, {2, 3}, {2, 3}, {5, 5, 5, 9, 9}, 0, "reserved 2"},
        FileCase{"peer_has_nothing_queued", 4, {{0, 4}}, {0}, {}, {}, {}, {}, 0, "nothing"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- take-over

class TakeOverTest : public testing::Test {
protected:
    TakeOverTest() : t(8) {}

    std::optional<live::TakenOver> take(double multiplier, std::optional<std::chrono::milliseconds> average = 500ms) {
        auto s = t.state();
        return live::take_over_slow_piece(s, context(peer, average), multiplier);
    }

    Torrent t;
    Bitfield peer = all_bits(8);
};

TEST_F(TakeOverTest, ThePeerWithoutAverageNeverTakesOver) {
    t.inflight.emplace(1, live::InFlightPiece{k_other, k_now - 24h});
    t.queue({3});
    EXPECT_FALSE(take(3.0, std::nullopt).has_value());
    // The other sources still give it a piece.
    auto s = t.state();
    EXPECT_EQ(show(live::select_piece(s, context(peer))), "reserved 3");
    auto s2 = t.state();
    EXPECT_EQ(show(live::select_piece(s2, context(peer, {}, {{0, 8}}))), "reserved 0");
}

TEST_F(TakeOverTest, ItsOwnPieceIsNeverTakenOver) {
    t.inflight.emplace(1, live::InFlightPiece{k_me, k_now - 24h});
    EXPECT_FALSE(take(3.0).has_value());
    auto s = t.state();
    EXPECT_EQ(show(live::select_piece(s, context(peer, 500ms))), "nothing");
}

TEST_F(TakeOverTest, AnElapsedTimeEqualToTheThresholdQualifies) {
    // 10 × 500 ms = 5 s; 3 × 500 ms = 1.5 s.
    t.inflight.emplace(1, live::InFlightPiece{k_other, k_now - 5s});
    auto taken = take(10.0);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, (live::TakenOver{1, k_other}));
    EXPECT_EQ(t.inflight.at(1), (live::InFlightPiece{k_me, k_now}));

    t.inflight.insert_or_assign(2, live::InFlightPiece{k_other, k_now - 5s + 1ns});
    t.inflight.erase(1);
    EXPECT_FALSE(take(10.0).has_value());
    EXPECT_TRUE(take(3.0).has_value());
}

TEST_F(TakeOverTest, TheThresholdKeepsTheAveragesMilliseconds) {
    // 3 × 333 ms = 999 ms exactly.
    t.inflight.emplace(1, live::InFlightPiece{k_other, k_now - 998ms});
    EXPECT_FALSE(take(3.0, 333ms).has_value());
    t.inflight.at(1).started = k_now - 999ms;
    EXPECT_TRUE(take(3.0, 333ms).has_value());
}

TEST_F(TakeOverTest, TheLongestRunningPieceIsTakenAndOnlyIfThePeerHasIt) {
    t.inflight.emplace(1, live::InFlightPiece{k_other, k_now - 20s});
    t.inflight.emplace(2, live::InFlightPiece{k_third, k_now - 30s});
    t.inflight.emplace(3, live::InFlightPiece{k_other, k_now - 10s});
    peer.set(2, false);
    auto taken = take(10.0);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, (live::TakenOver{1, k_other}));
    // A take-over leaves the queued and have bits alone.
    EXPECT_FALSE(t.chunks.needed().get(1));
    EXPECT_FALSE(t.chunks.have_bits().get(1));
    EXPECT_EQ(t.inflight.at(2).peer, k_third);
}

TEST_F(TakeOverTest, APieceWhoseBlockIsBeingWrittenIsLeftAndNoOtherIsTried) {
    t.inflight.emplace(1, live::InFlightPiece{k_other, k_now - 20s});
    t.inflight.emplace(2, live::InFlightPiece{k_other, k_now - 10s});
    {
        std::shared_lock writing(*t.locks.get(1));
        EXPECT_FALSE(take(10.0).has_value());
        EXPECT_EQ(t.inflight.at(1).peer, k_other);
    }
    auto taken = take(10.0);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->piece, 1u);
}

TEST_F(TakeOverTest, OnEqualTimesTheEntryMetLaterWins) {
    t.inflight.emplace(1, live::InFlightPiece{k_other, k_now - 20s});
    t.inflight.emplace(2, live::InFlightPiece{k_third, k_now - 20s});
    std::uint32_t last_met = 0;
    for (const auto& [piece, entry] : t.inflight) {
        last_met = piece;
    }
    auto taken = take(10.0);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->piece, last_met);
}

TEST_F(TakeOverTest, SelectionTriesTheSourcesInOrder) {
    // 10× take-over first, before a stream window and a queued piece.
    t.queue({5});
    t.inflight.emplace(1, live::InFlightPiece{k_other, k_now - 6s});
    auto s = t.state();
    EXPECT_EQ(show(live::select_piece(s, context(peer, 500ms, {{0, 1}}))), "taken 1 from 10.0.0.2:6881");
    // Below 10× but above 3×: the stream window, then the queued piece come first.
    t.inflight.insert_or_assign(1, live::InFlightPiece{k_other, k_now - 2s});
    auto s2 = t.state();
    EXPECT_EQ(show(live::select_piece(s2, context(peer, 500ms, {{0, 1}}))), "reserved 0");
    auto s3 = t.state();
    EXPECT_EQ(show(live::select_piece(s3, context(peer, 500ms))), "reserved 5");
    auto s4 = t.state();
    EXPECT_EQ(show(live::select_piece(s4, context(peer, 500ms))), "taken 1 from 10.0.0.2:6881");
}

// ---- clean-up on the previous holder

struct Sent {
    std::uint32_t index, begin, length;
    friend bool operator==(const Sent&, const Sent&) = default;
};

TEST(CancelPieceRequests, CancelsOnlyThePiecesRequestsAndSignalsOnce) {
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "writer open" : "writer closed");
        live::LivePeerState holder;
        holder.inflight_requests = {
            {{5, 0, 40, 16384, 0}, 0}, {{5, 1, 41, 16384, 16384}, 0}, {{6, 0, 48, 16384, 0}, 0}};
        holder.late_cancelled_request_tolerance = 1;
        std::vector<Sent> sent;
        holder.tx = [&](std::uint32_t i, std::uint32_t b, std::uint32_t l) {
            if (open) {
                sent.push_back({i, b, l});
            }
            return open;
        };
        int signalled = 0;
        holder.request_slots_changed = [&] { ++signalled; };

        live::cancel_piece_requests(holder, 5);

        if (open) {
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_TRUE((sent[0] == Sent{5, 0, 16384} && sent[1] == Sent{5, 16384, 16384}) ||
                        (sent[1] == Sent{5, 0, 16384} && sent[0] == Sent{5, 16384, 16384}));
        } else {
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_EQ(holder.late_cancelled_request_tolerance, 3u);
        EXPECT_EQ(signalled, 1);
        EXPECT_EQ(holder.inflight_requests,
                  (std::unordered_map<swarmkeep::ChunkInfo, std::uint32_t>{{{6, 0, 48, 16384, 0}, 0}}));
    }
}

TEST(CancelPieceRequests, NothingToCancelSignalsNothing) {
    live::LivePeerState holder;
    holder.inflight_requests = {{{6, 0, 48, 16384, 0}, 0}};
    int signalled = 0;
    holder.request_slots_changed = [&] { ++signalled; };
    live::cancel_piece_requests(holder, 5);
    EXPECT_EQ(signalled, 0);
    EXPECT_EQ(holder.late_cancelled_request_tolerance, 0u);
    EXPECT_EQ(holder.inflight_requests.size(), 1u);
}

// ---- inputs the caller builds

TEST(AveragePieceTime, IsWholeMillisecondsAndNoneWithoutData) {
    EXPECT_EQ(live::average_piece_download_time(0, 5), std::nullopt);
    EXPECT_EQ(live::average_piece_download_time(5000, 0), std::nullopt);
    EXPECT_EQ(live::average_piece_download_time(1000, 3), std::optional(333ms));
    EXPECT_EQ(live::average_piece_download_time(999, 1000), std::optional(0ms));
}

struct WindowCase {
    const char* name;
    std::uint64_t file_offset, file_length, position;
    std::uint32_t piece_length;
    streaming::StreamWindow expected;
    friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }
};

class StreamWindowTest : public testing::TestWithParam<WindowCase> {};

TEST_P(StreamWindowTest, Spans32MiBClippedToTheFile) {
    const auto& c = GetParam();
    EXPECT_EQ(streaming::stream_window(c.file_offset, c.file_length, c.position, c.piece_length), c.expected);
}

constexpr std::uint64_t MiB = 1024 * 1024;
INSTANTIATE_TEST_SUITE_P(Cases, StreamWindowTest,
                         testing::Values(WindowCase{"full_window", 0, 100 * MiB, 0, 16384, {0, 2048}},
                                         WindowCase{"unaligned_start_rounds_up", 0, 1024 * MiB, 1, 1 * MiB, {0, 33}},
                                         WindowCase{"clipped_to_file_end", 0, 40 * MiB, 20 * MiB, 1 * MiB, {20, 40}},
                                         WindowCase{"file_inside_the_torrent", 10000, 5000, 0, 4096, {2, 4}},
                                         WindowCase{"zero_piece_length", 0, 100, 0, 0, {0, 0}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Bitfield, UsesBitTorrentBitOrder) {
    const std::uint8_t raw[] = {0x80, 0x01};
    const Bitfield b = Bitfield::from_bytes(raw);
    EXPECT_EQ(b.size(), 16u);
    EXPECT_TRUE(b.get(0));
    EXPECT_FALSE(b.get(1));
    EXPECT_TRUE(b.get(15));
    EXPECT_FALSE(b.get(16));
    Bitfield c(10);
    c.set(9, true);
    c.set(10, true);  // past the end: ignored
    EXPECT_EQ(c.bytes()[1], 0x40);
    EXPECT_EQ(c.size(), 10u);
}

}  // namespace
