// Decoding throughput of the peer wire codec on the messages that carry the most
// bytes: full 16 KiB piece blocks (whole and wrapped around the ring's end) and a
// 1 MiB bitfield. Decoding copies none of these payloads, so the numbers measure
// framing and validation alone.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "swarmkeep/peer_protocol/message.hpp"

namespace pp = swarmkeep_peer_protocol;

namespace {

constexpr std::size_t block_len = 16384;

std::vector<std::byte> piece_frame() {
    std::vector<std::byte> block(block_len, std::byte{0x5a});
    const pp::Message m = pp::Message::Piece{{7, 3 * block_len, pp::SplitBytes(block)}};
    std::vector<std::byte> out(block_len + 13);
    const auto n = m.serialize(out);
    out.resize(n.value());
    return out;
}

void BM_DecodePiece(benchmark::State& state) {
    const std::vector<std::byte> frame = piece_frame();
    for (auto _ : state) {
        auto d = pp::Message::deserialize(frame, {}, 32768);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodePiece);

// The frame wraps around the end of the ring: head and half the block in the
// first part, the rest in the second.
void BM_DecodePieceWrapped(benchmark::State& state) {
    const std::vector<std::byte> frame = piece_frame();
    const std::vector<std::byte> first(frame.begin(), frame.begin() + 13 + block_len / 2);
    const std::vector<std::byte> second(frame.begin() + 13 + block_len / 2, frame.end());
    for (auto _ : state) {
        auto d = pp::Message::deserialize(first, second, 32768);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodePieceWrapped);

void BM_DecodeBitfield1MiB(benchmark::State& state) {
    const std::vector<std::byte> bits(1 << 20, std::byte{0xff});
    const pp::Message m = pp::Message::Bitfield{bits};
    std::vector<std::byte> frame(bits.size() + 5);
    frame.resize(m.serialize(frame).value());
    for (auto _ : state) {
        auto d = pp::Message::deserialize(frame);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeBitfield1MiB);

}  // namespace
