// Whole-engine throughput of one uTP peer connection against one TCP peer
// connection on loopback: a seeding session and a downloading session of ours in
// this process, the torrent's one file downloaded over each transport in turn
// (the other transport switched off on both sides), with the ratio at the end.
//
//   bench_utp_sessions [SIZE_MIB] [RUNS]      (defaults 256 and 3; medians printed)
//
// The data lives in a new folder under TMPDIR and is removed afterwards. Build:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_BENCH=ON -DFW_BUILD_TESTS=OFF
//   cmake --build build/bench --target bench_utp_sessions
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "generate_data.hpp"
#include "loopback_sessions.hpp"
#include "managed_torrent.hpp"
#include "session/session_impl.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
using swarmkeep_dualstack_sockets::SocketAddr;

constexpr std::uint32_t piece_length = 1u << 20;

// A single-file v1 torrent over the file's bytes.
std::vector<std::byte> make_torrent(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string pieces;
    std::vector<char> buf(piece_length);
    std::uint64_t length = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) {
            break;
        }
        length += n;
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(buf.data()), n, digest);
        pieces.append(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    const std::string name = file.filename().string();
    const std::string text = "d4:infod6:lengthi" + std::to_string(length) + "e4:name" + std::to_string(name.size()) +
                             ":" + name + "12:piece lengthi" + std::to_string(piece_length) + "e6:pieces" +
                             std::to_string(pieces.size()) + ":" + pieces + "ee";
    std::vector<std::byte> out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

bool finished(const std::shared_ptr<swarmkeep::ManagedTorrent>& t) {
    const auto live = t->live();
    return live && live->is_finished();
}

// Seconds the download took, or a negative value when it failed.
double run_once(bool utp, const fs::path& work, const std::vector<std::byte>& torrent) {
    swarmkeep::runtime::Runtime rt(4);
    const auto source = ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent)};
    auto seeder = swarmkeep::runtime::block_on(
        rt, ss::Session::create(rt, work / "seed-downloads", bench_sessions::loopback_only(utp)));
    auto leecher = swarmkeep::runtime::block_on(
        rt, ss::Session::create(rt, work / "leech-downloads", bench_sessions::loopback_only(utp)));
    if (!seeder || !leecher || !(*seeder)->listen_addr()) {
        std::fprintf(stderr, "session start failed\n");
        return -1;
    }
    ss::AddParams seed_params;
    seed_params.output_folder = (work / "data").string();
    seed_params.allow_overwrite = true;
    auto seeded = swarmkeep::runtime::block_on(rt, (*seeder)->add_torrent(source, seed_params));
    if (!seeded) {
        std::fprintf(stderr, "seed add failed: %s\n", seeded.error().chain().c_str());
        return -1;
    }
    const auto seed_handle = std::get<ss::AddedTorrent>(*seeded).handle.managed();
    while (!finished(seed_handle)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fs::remove_all(work / "leech");
    ss::AddParams leech_params;
    leech_params.output_folder = (work / "leech").string();
    leech_params.initial_peers = std::vector<SocketAddr>{*(*seeder)->listen_addr()};
    const auto start = std::chrono::steady_clock::now();
    auto leeching = swarmkeep::runtime::block_on(rt, (*leecher)->add_torrent(source, leech_params));
    if (!leeching) {
        std::fprintf(stderr, "leech add failed: %s\n", leeching.error().chain().c_str());
        return -1;
    }
    const auto handle = std::get<ss::AddedTorrent>(*leeching).handle.managed();
    const auto limit = start + std::chrono::minutes(10);
    while (!finished(handle) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool ok = finished(handle);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    swarmkeep::runtime::block_on(rt, (*leecher)->stop());
    swarmkeep::runtime::block_on(rt, (*seeder)->stop());
    return ok ? seconds : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (size_mib == 0 || runs <= 0) {
        std::fprintf(stderr, "usage: bench_utp_sessions [SIZE_MIB] [RUNS]\n");
        return 2;
    }
    std::string pattern = (fs::temp_directory_path() / "fw-bench-utp-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    int rc = 0;
    {
        const fs::path data = work / "data";
        if (bench_data::generate(data, size_mib, 1) != 0) {
            fs::remove_all(work);
            return 1;
        }
        const auto files = std::vector<fs::path>(fs::directory_iterator(data), fs::directory_iterator());
        const auto torrent = make_torrent(files.front());
        std::vector<double> utp;
        std::vector<double> tcp;
        for (int i = 0; i < runs && rc == 0; ++i) {
            for (const bool u : {true, false}) {
                const double s = run_once(u, work, torrent);
                if (s < 0) {
                    rc = 1;
                    break;
                }
                (u ? utp : tcp).push_back(s);
            }
        }
        if (rc == 0) {
            const double mib = static_cast<double>(size_mib);
            const double utp_rate = mib / median(utp);
            const double tcp_rate = mib / median(tcp);
            std::printf("cores %u\nsize_mib %llu\nruns %d\nutp_mib_per_s %.1f\ntcp_mib_per_s %.1f\nutp/tcp %.3f\n",
                        std::thread::hardware_concurrency(), static_cast<unsigned long long>(size_mib), runs, utp_rate,
                        tcp_rate, utp_rate / tcp_rate);
        }
    }
    fs::remove_all(work);
    return rc;
}
