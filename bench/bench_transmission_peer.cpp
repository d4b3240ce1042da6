// Our engine's side of bench/transmission_utp.py: one session that dials one peer
// over a single transport (the other switched off) and either downloads the
// torrent from it or seeds the torrent to it, printing when the payload began
// and ended to flow.
//
//   bench_transmission_peer download tcp|utp TORRENT FOLDER PEER
//   bench_transmission_peer seed tcp|utp TORRENT FOLDER PEER
//
// download prints "first_byte S" and "done S" (seconds since the add) once every
// piece is verified, then exits. seed checks FOLDER's data, prints "ready", and
// once the peer has been sent as many payload bytes as the torrent holds prints
// "first_byte S" and "done S"; it then keeps seeding until its standard input
// closes, so that the script can wait for the peer to check what it got.
// Errors go to standard error with exit code 1.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "loopback_sessions.hpp"
#include "managed_torrent.hpp"
#include "session/session_impl.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "torrent_state/live/live_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
using swarmkeep_dualstack_sockets::SocketAddr;
using Clock = std::chrono::steady_clock;

int usage() {
    std::fprintf(stderr,
                 "usage: bench_transmission_peer download tcp|utp TORRENT FOLDER PEER\n"
                 "       bench_transmission_peer seed tcp|utp TORRENT FOLDER PEER\n");
    return 2;
}

std::optional<swarmkeep_bencode::ByteBuffer> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    swarmkeep_bencode::ByteBuffer out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool finished(const std::shared_ptr<swarmkeep::ManagedTorrent>& t) {
    const auto live = t->live();
    return live && live->is_finished();
}

int run(bool seeding, bool utp, const fs::path& torrent_file, const fs::path& folder, const SocketAddr& peer) {
    const auto torrent = read_bytes(torrent_file);
    if (!torrent) {
        std::fprintf(stderr, "cannot read the torrent\n");
        return 1;
    }
    swarmkeep::runtime::Runtime rt(4);
    auto session = swarmkeep::runtime::block_on(
        rt, ss::Session::create(rt, folder / "session", bench_sessions::loopback_only(utp)));
    if (!session) {
        std::fprintf(stderr, "starting the session failed: %s\n", session.error().chain().c_str());
        return 1;
    }
    ss::AddParams params;
    params.output_folder = (folder / "data").string();
    params.append_default_sub_folder = true;
    params.allow_overwrite = seeding;
    params.initial_peers = std::vector<SocketAddr>{peer};
    // transmission-daemon sends its first unchoke or interested only at its next
    // 10-second rechoke, which the default 10-second read limit races.
    swarmkeep::peer_connection::PeerConnectionOptions peer_opts;
    peer_opts.read_write_timeout = std::chrono::seconds(30);
    params.peer_opts = peer_opts;
    ss::AddSource source = ss::AddTorrentFileBytes{std::make_shared<const swarmkeep_bencode::ByteBuffer>(*torrent)};
    const auto start = Clock::now();
    auto added = swarmkeep::runtime::block_on(rt, (*session)->add_torrent(std::move(source), std::move(params)));
    if (!added) {
        std::fprintf(stderr, "adding the torrent failed: %s\n", added.error().chain().c_str());
        return 1;
    }
    const auto* ok = std::get_if<ss::AddedTorrent>(&*added);
    if (ok == nullptr) {
        std::fprintf(stderr, "the torrent was not added\n");
        return 1;
    }
    const auto handle = ok->handle.managed();
    const auto limit = start + std::chrono::minutes(10);
    int status = 0;
    if (seeding) {
        while (!finished(handle) && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!finished(handle)) {
            std::fprintf(stderr, "the seed data did not check out\n");
            status = 1;
        } else {
            std::printf("ready\n");
            std::fflush(stdout);
            const auto live = handle->live();
            const std::uint64_t total = handle->metadata()->lengths().total_length();
            double first = -1;
            while (live->uploaded_bytes.load() < total && Clock::now() < limit) {
                if (first < 0 && live->uploaded_bytes.load() > 0) {
                    first = seconds_since(start);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (live->uploaded_bytes.load() < total) {
                std::fprintf(stderr, "the peer did not take the whole torrent\n");
                status = 1;
            } else {
                std::printf("first_byte %.4f\ndone %.4f\n", first < 0 ? seconds_since(start) : first,
                            seconds_since(start));
                std::fflush(stdout);
                // Keep seeding (the peer may ask again for what failed its check)
                // until the script has seen the peer finish.
                char c = 0;
                while (::read(STDIN_FILENO, &c, 1) > 0) {
                }
            }
        }
    } else {
        double first = -1;
        while (!finished(handle) && Clock::now() < limit) {
            if (first < 0) {
                const auto live = handle->live();
                if (live && live->received_bytes.load() > 0) {
                    first = seconds_since(start);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!finished(handle)) {
            std::fprintf(stderr, "the download did not finish\n");
            status = 1;
        } else {
            std::printf("first_byte %.4f\ndone %.4f\n", first < 0 ? seconds_since(start) : first, seconds_since(start));
            std::fflush(stdout);
        }
    }
    swarmkeep::runtime::block_on(rt, (*session)->stop());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        return usage();
    }
    const std::string mode = argv[1];
    const std::string transport = argv[2];
    if ((mode != "download" && mode != "seed") || (transport != "tcp" && transport != "utp")) {
        return usage();
    }
    const auto peer = SocketAddr::parse(argv[5]);
    if (!peer) {
        std::fprintf(stderr, "not an address: %s\n", argv[5]);
        return 2;
    }
    // A log filter ("debug", "info,swarmkeep=trace") for looking into a slow run.
    if (const char* f = std::getenv("FW_BENCH_LOG")) {
        if (auto filter = swarmkeep::log::Filter::parse(f)) {
            swarmkeep::log::install(*filter, {.console = true});
        }
    }
    return run(mode == "seed", transport == "utp", argv[3], argv[4], *peer);
}
