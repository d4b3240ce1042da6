// Our torrent creator over generated data, as GB/s. Run through
// bench/torrent_create.sh, which generates the data, runs this and mktorrent on
// the same folder and prints the ratio.
//
//   bench_torrent_create generate FOLDER SIZE_MIB FILES   writes FILES files of random bytes
//   bench_torrent_create create FOLDER RUNS OUT           creates a v1 torrent RUNS times,
//                                                         writes the last one to OUT
//   bench_torrent_create info-hash FILE                   prints the info hash of a .torrent
//
// "create" prints the piece length it chose, so that the other tool can be given
// the same one, and the info hash, so that the two results can be compared.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bittorrent/torrent_create.hpp"
#include "generate_data.hpp"
#include "swarmkeep/bencode/metainfo.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = bittorrent::torrent_create;

int usage() {
    std::fprintf(stderr,
                 "usage: bench_torrent_create generate FOLDER SIZE_MIB FILES\n"
                 "       bench_torrent_create create FOLDER RUNS OUT [hybrid]\n"
                 "       bench_torrent_create info-hash FILE\n");
    return 2;
}

std::string hex(const swarmkeep_bencode::Id20& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : id.bytes()) {
        const auto v = static_cast<unsigned>(b);
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

int create(const fs::path& folder, int runs, const fs::path& out, tc::TorrentVersion version) {
    tc::TorrentCreateOptions options;
    options.source = folder;
    options.version = version;
    std::vector<double> seconds;
    swarmkeep_bencode::ByteBuffer last;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto torrent = tc::create(options);
        const auto stop = std::chrono::steady_clock::now();
        if (!torrent) {
            std::fprintf(stderr, "creating the torrent failed: %s\n", torrent.error().chain().c_str());
            return 1;
        }
        seconds.push_back(std::chrono::duration<double>(stop - start).count());
        last = std::move(*torrent);
    }
    auto parsed = swarmkeep_bencode::parse_torrent(last);
    if (!parsed) {
        std::fprintf(stderr, "parsing our torrent failed: %s\n", parsed.error().chain().c_str());
        return 1;
    }
    if (auto ok = tc::write_torrent_file(out, last); !ok) {
        std::fprintf(stderr, "writing the torrent failed: %s\n", ok.error().chain().c_str());
        return 1;
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    const std::uint64_t total = parsed->info.total_length;
    std::printf("create_bytes %llu\n", static_cast<unsigned long long>(total));
    std::printf("create_piece_length %u\n", parsed->info.piece_length);
    std::printf("create_info_hash %s\n", hex(parsed->info_hash).c_str());
    std::printf("create_seconds %.3f\n", median);
    std::printf("create_gbps %.3f\n", static_cast<double>(total) / median / 1e9);
    return 0;
}

int info_hash(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    swarmkeep_bencode::ByteBuffer bytes(text.size());
    std::transform(text.begin(), text.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
    auto parsed = swarmkeep_bencode::parse_torrent(bytes);
    if (!parsed) {
        std::fprintf(stderr, "not a torrent: %s\n", parsed.error().chain().c_str());
        return 1;
    }
    std::printf("%s\n", hex(parsed->info_hash).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    if (mode == "generate" && argc == 5) {
        const auto size = std::strtoull(argv[3], nullptr, 10);
        const auto files = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
        if (size == 0 || files == 0) {
            return usage();
        }
        return bench_data::generate(argv[2], size, files);
    }
    if (mode == "create" && (argc == 5 || (argc == 6 && std::string(argv[5]) == "hybrid"))) {
        return create(argv[2], std::max(1, std::atoi(argv[3])), argv[4],
                      argc == 6 ? tc::TorrentVersion::Hybrid : tc::TorrentVersion::V1);
    }
    if (mode == "info-hash" && argc == 3) {
        return info_hash(argv[2]);
    }
    return usage();
}
