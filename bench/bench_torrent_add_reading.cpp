// The reading an add of a .torrent does before the engine takes it over, for a
// torrent of FW_BENCH_FILES files (100,000 unless set; 100 folders, 16 KiB each,
// 1 MiB pieces): the compatibility API's check and the service's refusals, the
// v2 preparation and the engine's own reading of the file.
// `BM_ReadEachTime` reads the bytes anew at each step, as every step did before
// the add read them once; `BM_ReadOnce` reads them once and hands the readings
// along, as the adds do now.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bittorrent/torrent_inspection.hpp"
#include "bittorrent/v2_engine.hpp"
#include "session/add_steps.hpp"
#include "swarmkeep/bencode/metainfo.hpp"

namespace {

namespace bs = bittorrent::session;
using swarmkeep_bencode::ByteBuffer;
using swarmkeep_bencode::ByteView;

std::size_t file_count() {
    const char* text = std::getenv("FW_BENCH_FILES");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 100000;
}

void put(std::string& out, std::string_view s) { out += std::to_string(s.size()) + ":" + std::string(s); }

ByteBuffer many_files_torrent(std::size_t files) {
    constexpr std::uint64_t file_length = 16 * 1024;
    constexpr std::uint64_t piece_length = 1024 * 1024;
    const std::uint64_t pieces = (files * file_length + piece_length - 1) / piece_length;
    std::string info = "d5:filesl";
    char name[64];
    for (std::size_t i = 0; i < files; ++i) {
        info += "d6:lengthi" + std::to_string(file_length) + "e4:pathl";
        std::snprintf(name, sizeof name, "folder %03zu", i % 100);
        put(info, name);
        std::snprintf(name, sizeof name, "file %06zu.dat", i);
        put(info, name);
        info += "ee";
    }
    info += "e4:name4:Pack12:piece lengthi" + std::to_string(piece_length) + "e6:pieces";
    put(info, std::string(pieces * 20, 'x'));
    info += "e";
    std::string all = "d8:announce";
    put(all, "http://127.0.0.1:1/announce");
    all += "4:info" + info + "e";
    ByteBuffer out(all.size());
    std::memcpy(out.data(), all.data(), all.size());
    return out;
}

const ByteBuffer& torrent() {
    static const ByteBuffer bytes = [] {
        ByteBuffer made = many_files_torrent(file_count());
        if (auto refused = bs::inspect_torrent_file(ByteView(made)); !refused) {
            std::fprintf(stderr, "the made torrent is refused: %s\n", refused.error().c_str());
            std::exit(1);
        }
        return made;
    }();
    return bytes;
}

void BM_ReadEachTime(benchmark::State& state) {
    const ByteBuffer& bytes = torrent();
    for (auto _ : state) {
        // The compatibility API's check, then the service's.
        bool ok = bs::inspect_torrent_file(ByteView(bytes)).has_value();
        ok = ok && bs::inspect_torrent_file(ByteView(bytes)).has_value();
        ok = ok && bittorrent::v2::parse_torrent_v2(ByteView(bytes)).has_value();
        swarmkeep::session::AddParams params;
        auto source = bittorrent::v2::prepare_torrent_add(bytes, params);
        ok = ok && source.has_value();
        if (ok) {
            const auto& file = std::get<swarmkeep::session::AddTorrentFileBytes>(*source);
            ok = swarmkeep::session::prepare_torrent_file(file.bytes, params).has_value();
        }
        if (!ok) {
            state.SkipWithError("the torrent was refused");
            break;
        }
    }
    state.counters["files"] = static_cast<double>(file_count());
}

void BM_ReadOnce(benchmark::State& state) {
    const ByteBuffer& bytes = torrent();
    for (auto _ : state) {
        auto parsed = bs::parse_torrent_file(bytes);
        bool ok = bs::inspect_torrent_file(*parsed).has_value();
        ok = ok && bs::inspect_torrent_file(*parsed).has_value() && parsed->v2.has_value();
        swarmkeep::session::AddParams params;
        auto source = bittorrent::v2::prepare_torrent_add(parsed, params);
        ok = ok && source.has_value();
        if (ok) {
            const auto& file = std::get<swarmkeep::session::AddTorrentFileBytes>(*source);
            ok = file.metainfo != nullptr && swarmkeep::session::prepare_torrent_file(file, params).has_value();
        }
        if (!ok) {
            state.SkipWithError("the torrent was refused");
            break;
        }
    }
    state.counters["files"] = static_cast<double>(file_count());
}

BENCHMARK(BM_ReadEachTime)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ReadOnce)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
