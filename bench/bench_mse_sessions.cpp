// Whole-engine throughput of message stream encryption against plain TCP: a
// seeding session and a downloading session of ours in this process, one TCP
// connection on loopback, the torrent's one file downloaded in three ways in turn:
//   tcp    no stream hooks on either side;
//   hooked plain peers, but the seeder answers through the incoming encryption
//          hook with encryption not required, as the application always runs it;
//   mse    encryption required both ways (the leecher's outgoing hook, the
//          seeder's incoming one).
// Each run is timed from the add to the last verified piece and its copy compared
// byte for byte afterwards (untimed). Prints the medians and the ratios to tcp.
//
//   bench_mse_sessions [SIZE_MIB] [RUNS] [MODE]      (defaults 256, 3 and all three)
//
// A MODE (tcp, hooked or mse) runs that one alone, for a profiler.
// The data lives in a new folder under TMPDIR and is removed afterwards. Build:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_BENCH=ON
//   ninja -C build/release bench_mse_sessions
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bittorrent/mse.hpp"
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

enum class Mode { tcp, hooked, mse };
constexpr std::array modes{Mode::tcp, Mode::hooked, Mode::mse};
constexpr const char* name_of(Mode m) { return m == Mode::tcp ? "tcp" : m == Mode::hooked ? "hooked" : "mse"; }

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

bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    std::vector<char> p(1 << 20);
    std::vector<char> q(1 << 20);
    while (x && y) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) {
            return false;
        }
    }
    return !x && !y;
}

ss::SessionOptions seeder_options(Mode m) {
    auto o = bench_sessions::loopback_only(false);
    if (m != Mode::tcp) {
        o.incoming_stream_transform = std::make_shared<bittorrent::mse::IncomingMseTransform>(m == Mode::mse);
    }
    return o;
}

ss::SessionOptions leecher_options(Mode m) {
    auto o = bench_sessions::loopback_only(false);
    if (m == Mode::mse) {
        o.outgoing_stream_transform = std::make_shared<bittorrent::mse::MseTransform>();
    }
    return o;
}

// Seconds the download took, or a negative value when it failed or the copy differs.
double run_once(Mode mode, const fs::path& work, const fs::path& file, const std::vector<std::byte>& torrent) {
    swarmkeep::runtime::Runtime rt(4);
    const auto source = ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent)};
    auto seeder =
        swarmkeep::runtime::block_on(rt, ss::Session::create(rt, work / "seed-session", seeder_options(mode)));
    auto leecher =
        swarmkeep::runtime::block_on(rt, ss::Session::create(rt, work / "leech-session", leecher_options(mode)));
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
    if (!ok) {
        std::fprintf(stderr, "%s: the download did not finish\n", name_of(mode));
        return -1;
    }
    if (!same_bytes(file, work / "leech" / file.filename())) {
        std::fprintf(stderr, "%s: the copy differs\n", name_of(mode));
        return -1;
    }
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string only = argc > 3 ? argv[3] : "";
    if (size_mib == 0 || runs <= 0 ||
        (!only.empty() && std::none_of(modes.begin(), modes.end(), [&](Mode m) { return only == name_of(m); }))) {
        std::fprintf(stderr, "usage: bench_mse_sessions [SIZE_MIB] [RUNS] [tcp|hooked|mse]\n");
        return 2;
    }
    std::string pattern = (fs::temp_directory_path() / "fw-bench-mse-XXXXXX").string();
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
        std::array<std::vector<double>, modes.size()> seconds;
        for (int i = 0; i < runs && rc == 0; ++i) {
            // The order turns from round to round, so that no mode always runs first.
            for (std::size_t k = 0; k < modes.size() && rc == 0; ++k) {
                const std::size_t m = (k + static_cast<std::size_t>(i)) % modes.size();
                if (!only.empty() && only != name_of(modes[m])) {
                    continue;
                }
                const double s = run_once(modes[m], work, files.front(), torrent);
                if (s < 0) {
                    rc = 1;
                    break;
                }
                std::printf("run %d %-6s %.1f MiB/s\n", i + 1, name_of(modes[m]), static_cast<double>(size_mib) / s);
                std::fflush(stdout);
                seconds[m].push_back(s);
            }
        }
        if (rc == 0 && !only.empty()) {
            const auto m = static_cast<std::size_t>(
                std::find_if(modes.begin(), modes.end(), [&](Mode x) { return only == name_of(x); }) - modes.begin());
            std::printf("cores %u\n%s_mib_per_s %.1f\n", std::thread::hardware_concurrency(), only.c_str(),
                        static_cast<double>(size_mib) / median(seconds[m]));
        } else if (rc == 0) {
            const double mib = static_cast<double>(size_mib);
            std::printf("cores %u\nsize_mib %llu\nruns %d\n", std::thread::hardware_concurrency(),
                        static_cast<unsigned long long>(size_mib), runs);
            const double tcp_rate = mib / median(seconds[0]);
            for (std::size_t m = 0; m < modes.size(); ++m) {
                const double rate = mib / median(seconds[m]);
                std::printf("%s_mib_per_s %.1f\n", name_of(modes[m]), rate);
                if (m > 0) {
                    std::printf("%s/tcp %.3f\n", name_of(modes[m]), rate / tcp_rate);
                }
            }
        }
    }
    fs::remove_all(work);
    return rc;
}
