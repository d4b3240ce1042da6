// Whole-program downloads by the engine. Run through bench/live_download.sh, which
// times this program's download against an aria2c leecher from the same aria2c
// seeder, and prints the speed between two of our own engines.
//
//   bench_live_transfer generate FOLDER SIZE_MIB FILES     writes FILES files of random bytes
//   bench_live_transfer torrent FOLDER OUT TRACKER_URL     makes OUT for FOLDER, prints its info hash
//   bench_live_transfer download TORRENT FOLDER            downloads TORRENT into FOLDER through its trackers
//   bench_live_transfer own TORRENT SEED_FOLDER WORK RUNS  one engine seeds, a second downloads, as GiB/s
//
// download ends once every piece is verified; it is what the script times as a
// whole program. own measures from the add to the last verified piece, compares
// the bytes afterwards (untimed) and removes each run's copy.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bittorrent/torrent_create.hpp"
#include "generate_data.hpp"
#include "managed_torrent.hpp"
#include "session/session_impl.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
using swarmkeep_dualstack_sockets::SocketAddr;

int usage() {
    std::fprintf(stderr,
                 "usage: bench_live_transfer generate FOLDER SIZE_MIB FILES\n"
                 "       bench_live_transfer torrent FOLDER OUT TRACKER_URL\n"
                 "       bench_live_transfer download TORRENT FOLDER\n"
                 "       bench_live_transfer own TORRENT SEED_FOLDER WORK RUNS\n");
    return 2;
}

std::optional<swarmkeep_bencode::ByteBuffer> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    swarmkeep_bencode::ByteBuffer out;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        const auto* b = reinterpret_cast<const std::byte*>(buf.data());
        out.insert(out.end(), b, b + n);
    }
    return out;
}

int make_torrent(const fs::path& folder, const fs::path& out, const std::string& tracker) {
    bittorrent::torrent_create::TorrentCreateOptions options;
    options.source = folder;
    options.trackers = {tracker};
    auto torrent = bittorrent::torrent_create::create(options);
    if (!torrent) {
        std::fprintf(stderr, "creating the torrent failed: %s\n", torrent.error().chain().c_str());
        return 1;
    }
    auto parsed = swarmkeep_bencode::parse_torrent(*torrent);
    if (!parsed) {
        std::fprintf(stderr, "parsing the torrent failed: %s\n", parsed.error().chain().c_str());
        return 1;
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(torrent->data()), static_cast<std::streamsize>(torrent->size()));
    if (!file.flush()) {
        std::fprintf(stderr, "writing the torrent failed\n");
        return 1;
    }
    std::printf("%s\n", parsed->info_hash.to_hex().c_str());
    return 0;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

bool finished(const std::shared_ptr<swarmkeep::ManagedTorrent>& t) {
    const auto l = t ? t->live() : nullptr;
    return l && l->is_finished();
}

// A session on loopback with no DHT, no local discovery and nothing stored.
std::shared_ptr<ss::Session> start_session(swarmkeep::runtime::Runtime& rt, const fs::path& folder, bool trackers) {
    ss::SessionOptions o;
    o.dht.reset();
    o.disable_lsd = true;
    o.disable_pex = true;
    o.disable_trackers = !trackers;
    swarmkeep::listen::ListenerOptions listen;
    listen.listen_addr = SocketAddr::parse("127.0.0.1:0").value();
    o.listen = listen;
    auto s = swarmkeep::runtime::block_on(rt, ss::Session::create(rt, folder, std::move(o)));
    if (!s) {
        std::fprintf(stderr, "starting the session failed: %s\n", s.error().chain().c_str());
        return nullptr;
    }
    return *s;
}

std::shared_ptr<swarmkeep::ManagedTorrent> add(swarmkeep::runtime::Runtime& rt, ss::Session& session,
                                               const swarmkeep_bencode::ByteBuffer& torrent, const fs::path& folder,
                                               bool have_data, std::optional<SocketAddr> peer) {
    ss::AddParams p;
    p.output_folder = folder.string();
    p.append_default_sub_folder = true;
    p.allow_overwrite = have_data;
    if (peer) {
        p.initial_peers = std::vector<SocketAddr>{*peer};
    }
    ss::AddSource source = ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(torrent)};
    auto added = swarmkeep::runtime::block_on(rt, session.add_torrent(std::move(source), std::move(p)));
    if (!added) {
        std::fprintf(stderr, "adding the torrent failed: %s\n", added.error().chain().c_str());
        return nullptr;
    }
    if (const auto* a = std::get_if<ss::AddedTorrent>(&*added)) {
        return a->handle.managed();
    }
    std::fprintf(stderr, "the torrent was not added\n");
    return nullptr;
}

int download(const fs::path& torrent_file, const fs::path& folder) {
    const auto torrent = read_bytes(torrent_file);
    if (!torrent) {
        std::fprintf(stderr, "cannot read the torrent\n");
        return 1;
    }
    swarmkeep::runtime::Runtime rt;
    auto session = start_session(rt, folder, true);
    if (!session) {
        return 1;
    }
    auto handle = add(rt, *session, *torrent, folder, false, std::nullopt);
    const bool done = handle && wait_for([&] { return finished(handle); }, std::chrono::seconds(900));
    swarmkeep::runtime::block_on(rt, session->stop());
    if (!done) {
        std::fprintf(stderr, "the download did not finish\n");
        return 1;
    }
    return 0;
}

// Whether every file under a is the same under b, byte for byte.
bool same_tree(const fs::path& a, const fs::path& b) {
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    for (const auto& entry : fs::recursive_directory_iterator(a)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream fa(entry.path(), std::ios::binary);
        std::ifstream fb(b / fs::relative(entry.path(), a), std::ios::binary);
        if (!fa || !fb) {
            return false;
        }
        while (fa && fb) {
            fa.read(x.data(), static_cast<std::streamsize>(x.size()));
            fb.read(y.data(), static_cast<std::streamsize>(y.size()));
            if (fa.gcount() != fb.gcount() || !std::equal(x.begin(), x.begin() + fa.gcount(), y.begin())) {
                return false;
            }
        }
        if (fa.eof() != fb.eof()) {
            return false;
        }
    }
    return true;
}

int own(const fs::path& torrent_file, const fs::path& seed_folder, const fs::path& work, int runs) {
    const auto torrent = read_bytes(torrent_file);
    if (!torrent) {
        std::fprintf(stderr, "cannot read the torrent\n");
        return 1;
    }
    auto parsed = swarmkeep_bencode::parse_torrent(*torrent);
    if (!parsed) {
        std::fprintf(stderr, "parsing the torrent failed: %s\n", parsed.error().chain().c_str());
        return 1;
    }
    if (!parsed->info.name) {
        std::fprintf(stderr, "the torrent has no name\n");
        return 1;
    }
    const std::string name(reinterpret_cast<const char*>(parsed->info.name->data()), parsed->info.name->size());
    const std::uint64_t total = parsed->info.total_length;

    // Each engine has its own runtime, as two programs would.
    swarmkeep::runtime::Runtime seed_rt;
    auto seeder = start_session(seed_rt, work / "seeder", false);
    if (!seeder) {
        return 1;
    }
    auto seeding = add(seed_rt, *seeder, *torrent, seed_folder, true, std::nullopt);
    if (!seeding || !wait_for([&] { return finished(seeding); }, std::chrono::seconds(600))) {
        std::fprintf(stderr, "the seeder did not find its data\n");
        return 1;
    }
    const auto seed_addr = seeder->listen_addr();
    if (!seed_addr) {
        std::fprintf(stderr, "the seeder has no listener\n");
        return 1;
    }

    std::vector<double> seconds;
    int status = 0;
    for (int run = 0; run < runs && status == 0; ++run) {
        const fs::path folder = work / ("leech-" + std::to_string(run));
        {
            swarmkeep::runtime::Runtime rt;
            auto leecher = start_session(rt, folder, false);
            if (!leecher) {
                status = 1;
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            auto handle = add(rt, *leecher, *torrent, folder, false, *seed_addr);
            const bool done = handle && wait_for([&] { return finished(handle); }, std::chrono::seconds(600));
            const auto stop = std::chrono::steady_clock::now();
            swarmkeep::runtime::block_on(rt, leecher->stop());
            if (!done) {
                std::fprintf(stderr, "run %d did not finish\n", run);
                status = 1;
                break;
            }
            seconds.push_back(std::chrono::duration<double>(stop - start).count());
        }
        if (!same_tree(seed_folder / name, folder / name)) {
            std::fprintf(stderr, "run %d downloaded different bytes\n", run);
            status = 1;
        }
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    swarmkeep::runtime::block_on(seed_rt, seeder->stop());
    if (status != 0) {
        return status;
    }
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    std::printf("own_engines_bytes %llu\n", static_cast<unsigned long long>(total));
    std::printf("own_engines_seconds %.3f\n", median);
    std::printf("own_engines_gibps %.3f\n", static_cast<double>(total) / median / (1024.0 * 1024.0 * 1024.0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string mode = argv[1];
    // A log filter ("debug", "info,swarmkeep=trace") for looking into a slow run.
    if (const char* f = std::getenv("FW_BENCH_LOG")) {
        if (auto filter = swarmkeep::log::Filter::parse(f)) {
            swarmkeep::log::install(*filter, {.console = true});
        }
    }
    if (mode == "generate" && argc == 5) {
        const auto size = std::strtoull(argv[3], nullptr, 10);
        const auto files = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
        if (size == 0 || files == 0) {
            return usage();
        }
        return bench_data::generate(argv[2], size, files);
    }
    if (mode == "torrent" && argc == 5) {
        return make_torrent(argv[2], argv[3], argv[4]);
    }
    if (mode == "download" && argc == 4) {
        return download(argv[2], argv[3]);
    }
    if (mode == "own" && argc == 6) {
        return own(argv[2], argv[3], argv[4], std::max(1, std::atoi(argv[5])));
    }
    return usage();
}
