// Our engine against qbittorrent-nox (libtorrent 2.0) on loopback over three
// transports: plain TCP, uTP only (both sides), and TCP with message stream
// encryption required by both sides, in both directions (we download the torrent
// from a seeding qBittorrent, and seed it to one that has only the .torrent).
// Runs are interleaved (the order of the transports turns from round to round)
// and each uses a fresh qBittorrent. Prints the rate of each run's data phase
// (first payload byte to last, as our engine counts it), then per direction the
// medians and the ratios uTP / TCP and encrypted / TCP, with the machine's core
// count. The goal is a ratio of at least 0.5 (within 2x of plain TCP). The
// direction "reference" leaves our engine out: one qBittorrent seeds to another
// over the same transports, which shows what libtorrent itself reaches on this
// machine (timed by the leecher's verified bytes, polled every 20 ms).
// The direction "formats" seeds one folder of files of uneven sizes as a v1, a
// hybrid and a v2-only torrent, each made as the Create dialog makes it
// (automatic piece size) and added as the service adds it, timed as "seed" is
// but up to qBittorrent's last verified piece, so that the v2 padding after each
// file and the last block of each file are part of it; it prints the ratios
// v2-only / hybrid and v1 / hybrid (the goal: v2-only at least 0.5);
// "formats-reference" has one qBittorrent seed the same torrents to another.
// The direction "first-byte" times how soon a default qBittorrent (uTP and TCP
// on, so it dials uTP first) that is told a seeder's address (Web API
// add-peers) gets its first payload byte of a 2 MiB torrent, from three seeders
// in turn: our engine with uTP off (its uTP SYN is turned away), a qBittorrent
// with uTP off (incoming and outgoing), and a qBittorrent with its defaults.
// Each run has fresh qBittorrents; two clocks: the leecher's payload bytes
// from its peers (Web API sync/torrentPeers polled every 5 ms) and the seeder's
// uploaded ones (ours read every 0.2 ms, a qBittorrent's by its peer list as the
// leecher's). A run that sees nothing in
// 20 s counts as over 20 s. Prints every run, the medians and the share of runs
// under 1.5 s; SIZE_MIB and TRANSPORTS do not apply to it.
// Every copy is compared byte for byte after its timed part.
//
//   bench_qbittorrent_peer [SIZE_MIB] [RUNS] [TRANSPORTS] [DIRECTIONS] [FORMATS]
//
// SIZE_MIB defaults to 256 (two files, pieces of 1 MiB), RUNS to 3. TRANSPORTS
// (a comma-separated choice of tcp, utp and mse) and DIRECTIONS (download, seed,
// reference, formats, formats-reference, first-byte) default to download and
// seed; FORMATS (v1, hybrid, v2)
// to all three; fewer suit a profiler. Build in Release for figures worth
// quoting:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DFW_BUILD_BENCH=ON
//   ninja -C build/release bench_qbittorrent_peer
// All data lives in one temporary folder that is removed afterwards. A transfer
// that moves nothing for 30 s, or takes longer than 10 minutes, is reported as
// failed. FW_BENCH_LOG (a log filter such as "debug") shows the engine's log;
// FW_BENCH_ONLY (such as "seed:utp seed:tcp", "formats:tcp" or
// "first-byte:qbt-default") runs only the cases it names.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bittorrent/mse.hpp"
#include "bittorrent/torrent_create.hpp"
#include "bittorrent/v2.hpp"
#include "bittorrent/v2_engine.hpp"
#include "loopback_sessions.hpp"
#include "qbittorrent_peer.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_handle.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
namespace tc = bittorrent::torrent_create;
using fw_test::QbittorrentOptions;
using fw_test::QbittorrentPeer;
using fw_test::QbittorrentTorrent;
using swarmkeep_dualstack_sockets::SocketAddr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Transport { tcp, utp, mse };
constexpr const char* name_of(Transport t) { return t == Transport::tcp ? "tcp" : t == Transport::utp ? "utp" : "mse"; }

ss::SessionOptions session_options(Transport t) {
    auto o = bench_sessions::loopback_only(t == Transport::utp);
    if (t == Transport::mse) {
        o.outgoing_stream_transform = std::make_shared<bittorrent::mse::MseTransform>();
        o.incoming_stream_transform = std::make_shared<bittorrent::mse::IncomingMseTransform>(true);
    }
    return o;
}

QbittorrentOptions peer_options(Transport t) {
    QbittorrentOptions o;
    o.protocol = t == Transport::utp ? QbittorrentOptions::Protocol::utp : QbittorrentOptions::Protocol::tcp;
    o.encryption =
        t == Transport::mse ? QbittorrentOptions::Encryption::required : QbittorrentOptions::Encryption::disabled;
    return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Payload {
    fs::path folder;  // holds payload/
    fs::path torrent_file;
    std::shared_ptr<const swarmkeep_bencode::ByteBuffer> torrent_bytes;
    std::uint64_t size = 0;
};

// Makes the payload's torrent from the options and writes it to torrent_file.
bool make_payload_torrent(Payload& p, const tc::TorrentCreateOptions& create, const fs::path& torrent_file) {
    auto bytes = tc::create(create);
    if (!bytes) {
        std::fprintf(stderr, "making the torrent failed: %s\n", bytes.error().chain().c_str());
        return false;
    }
    p.torrent_bytes = std::make_shared<const swarmkeep_bencode::ByteBuffer>(std::move(*bytes));
    p.torrent_file = torrent_file;
    return tc::write_torrent_file(p.torrent_file, *p.torrent_bytes).has_value();
}

std::optional<Payload> make_payload(const fs::path& root, std::uint64_t size) {
    Payload p;
    p.folder = root / "data";
    p.size = size;
    const std::uint64_t tail = std::min<std::uint64_t>(size / 40, 6u << 20);
    if (!fw_test::write_pseudo_random_file(p.folder / "payload" / "whole.bin", size - tail, 71) ||
        !fw_test::write_pseudo_random_file(p.folder / "payload" / "tail" / "rest.bin", tail, 72)) {
        return std::nullopt;
    }
    tc::TorrentCreateOptions create;
    create.source = p.folder / "payload";
    create.piece_size = 1u << 20;
    create.created_by = "bench";
    if (!make_payload_torrent(p, create, root / "payload.torrent")) {
        return std::nullopt;
    }
    return p;
}

// Polls every 2 ms until done() holds; none once moved() has not grown for 30 s
// or 10 minutes have passed. The time of the first moved byte and of the end.
struct Phase {
    Clock::time_point first;
    Clock::time_point end;
};
std::optional<Phase> time_phase(const std::function<std::uint64_t()>& moved, const std::function<bool()>& done) {
    const auto start = Clock::now();
    std::optional<Clock::time_point> first;
    std::uint64_t last = 0;
    auto last_change = start;
    while (Clock::now() - start < 10min) {
        const std::uint64_t now = moved();
        if (now > 0 && !first) {
            first = Clock::now();
        }
        if (done()) {
            return Phase{first.value_or(Clock::now()), Clock::now()};
        }
        if (now != last) {
            last = now;
            last_change = Clock::now();
        } else if (Clock::now() - last_change > 30s) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// Waits for our check of a seed's data to end, polling finely: qBittorrent is
// already listed as a peer, and a small torrent goes out within milliseconds of
// it, which a coarse wait would leave out of the timed part. False when the check
// stops moving for a minute or takes longer than 5 minutes.
bool wait_checked(const swarmkeep::TorrentHandle& t) {
    const auto start = Clock::now();
    std::uint64_t last = 0;
    auto last_change = start;
    while (Clock::now() - start < 5min && Clock::now() - last_change < 60s) {
        if (const auto l = t.live(); l && l->finished) {
            return true;
        }
        if (const std::uint64_t now = t.progress().progress_bytes; now != last) {
            last = now;
            last_change = Clock::now();
        }
        std::this_thread::sleep_for(200us);
    }
    return false;
}

// One transfer; its rate in MiB/s, or none when it failed (with the reason on stderr).
std::optional<double> run_once(const Payload& payload, Transport transport, bool seeding, const fs::path& root) {
    const fs::path work = root / "run";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    std::string why;
    auto qbt = QbittorrentPeer::start(peer_options(transport), why);
    if (!qbt) {
        std::fprintf(stderr, "qbittorrent-nox: %s\n", why.c_str());
        return std::nullopt;
    }
    const fs::path theirs = seeding ? work / "qbt" : payload.folder;
    auto hash = qbt->add_torrent(payload.torrent_file, theirs);
    if (!hash) {
        std::fprintf(stderr, "%s\n", hash.error().c_str());
        return std::nullopt;
    }
    const bool ready = qbt->wait_for(
        *hash, [&](const QbittorrentTorrent& t) { return seeding ? t.downloading() : t.complete(); }, 120s);
    if (!ready) {
        std::fprintf(stderr, "qbittorrent-nox did not get ready:\n%s\n", qbt->diagnostics(*hash).c_str());
        return std::nullopt;
    }

    swarmkeep::runtime::Runtime rt(4);
    auto session =
        swarmkeep::runtime::block_on(rt, ss::Session::create(rt, work / "session", session_options(transport)));
    if (!session) {
        std::fprintf(stderr, "starting the session failed: %s\n", session.error().chain().c_str());
        return std::nullopt;
    }
    ss::AddParams params;
    params.output_folder = (seeding ? payload.folder : work / "ours").string();
    params.append_default_sub_folder = true;
    params.allow_overwrite = seeding;
    params.initial_peers =
        std::vector<SocketAddr>{SocketAddr::parse("127.0.0.1:" + std::to_string(qbt->peer_port())).value()};
    auto added = swarmkeep::runtime::block_on(
        rt, (*session)->add_torrent(ss::AddTorrentFileBytes{payload.torrent_bytes}, params));
    std::optional<double> rate;
    const auto* ok = added ? std::get_if<ss::AddedTorrent>(&*added) : nullptr;
    if (ok == nullptr) {
        std::fprintf(stderr, "the torrent was not added\n");
    } else {
        const auto t = ok->handle;
        std::optional<Phase> phase;
        if (seeding) {
            // Our check of the data comes first.
            if (wait_checked(t)) {
                phase = time_phase(
                    [&] {
                        const auto l = t.live();
                        return l ? l->uploaded_bytes : 0;
                    },
                    [&] {
                        const auto l = t.live();
                        return l && l->uploaded_bytes >= payload.size;
                    });
            }
            if (phase && !qbt->wait_for(
                             *hash, [](const QbittorrentTorrent& q) { return q.complete(); }, 120s)) {
                std::fprintf(stderr, "qbittorrent-nox did not complete\n");
                phase.reset();
            }
        } else {
            phase = time_phase(
                [&] {
                    const auto s = t.stats();
                    return s.live ? s.live->fetched_bytes : 0;
                },
                [&] {
                    const auto l = t.live();
                    return l && l->finished;
                });
        }
        if (!phase) {
            std::fprintf(stderr, "%s %s stopped or ran out of time\n%s\n", name_of(transport),
                         seeding ? "seed" : "download", qbt->diagnostics(*hash).c_str());
        } else {
            const auto diff = seeding ? fw_test::compare_trees(payload.folder / "payload", work / "qbt" / "payload")
                                      : fw_test::compare_trees(payload.folder / "payload", work / "ours" / "payload");
            if (!diff.empty()) {
                std::fprintf(stderr, "the copy differs: %s\n", diff.c_str());
            } else {
                rate = static_cast<double>(payload.size) / (1 << 20) / seconds(phase->end - phase->first);
            }
        }
    }
    swarmkeep::runtime::block_on(rt, (*session)->stop());
    qbt.reset();
    fs::remove_all(work, ec);
    return rate;
}

// What one qBittorrent seeds to another: a .torrent and the folder that holds its
// data under `name`.
struct ReferenceSource {
    fs::path folder;
    fs::path torrent_file;
    std::string qbt_id;  // empty: by its v1 hash
    std::string name;
    std::uint64_t size = 0;
};

// One qBittorrent seeding to another, our engine left out; the rate in MiB/s.
std::optional<double> run_reference(const ReferenceSource& payload, Transport transport, const fs::path& root) {
    const fs::path work = root / "run";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    std::string why;
    auto seeder = QbittorrentPeer::start(peer_options(transport), why);
    auto leecher = seeder ? QbittorrentPeer::start(peer_options(transport), why) : nullptr;
    if (!leecher) {
        std::fprintf(stderr, "qbittorrent-nox: %s\n", why.c_str());
        return std::nullopt;
    }
    const auto add = [&](QbittorrentPeer& peer, const fs::path& save_path) {
        return payload.qbt_id.empty() ? peer.add_torrent(payload.torrent_file, save_path)
                                      : peer.add_torrent(payload.torrent_file, save_path, payload.qbt_id);
    };
    auto hash = add(*seeder, payload.folder);
    auto theirs = hash ? add(*leecher, work / "qbt") : hash;
    if (!theirs) {
        std::fprintf(stderr, "%s\n", theirs.error().c_str());
        return std::nullopt;
    }
    if (!seeder->wait_for(
            *hash, [](const QbittorrentTorrent& t) { return t.complete(); }, 120s) ||
        !leecher->wait_for(
            *hash, [](const QbittorrentTorrent& t) { return t.downloading(); }, 120s)) {
        std::fprintf(stderr, "qbittorrent-nox did not get ready\n");
        return std::nullopt;
    }
    if (auto dialed = leecher->add_peers(*hash, {"127.0.0.1:" + std::to_string(seeder->peer_port())}); !dialed) {
        std::fprintf(stderr, "%s\n", dialed.error().c_str());
        return std::nullopt;
    }
    const auto start = Clock::now();
    std::optional<Clock::time_point> first;
    std::optional<double> rate;
    std::uint64_t last = 0;
    auto last_change = start;
    while (Clock::now() - start < 10min && Clock::now() - last_change < 30s) {
        const auto row = leecher->torrent(*hash);
        const std::uint64_t got = row ? row->downloaded : 0;
        if (got > 0 && !first) {
            first = Clock::now();
        }
        if (row && row->complete()) {
            const auto diff = fw_test::compare_trees(payload.folder / payload.name, work / "qbt" / payload.name);
            if (!diff.empty()) {
                std::fprintf(stderr, "the copy differs: %s\n", diff.c_str());
            } else {
                rate = static_cast<double>(payload.size) / (1 << 20) / seconds(Clock::now() - first.value_or(start));
            }
            break;
        }
        if (got != last) {
            last = got;
            last_change = Clock::now();
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!rate) {
        std::fprintf(stderr, "%s reference stopped or ran out of time\n%s\n", name_of(transport),
                     leecher->diagnostics(*hash).c_str());
    }
    leecher.reset();
    seeder.reset();
    fs::remove_all(work, ec);
    return rate;
}

// The torrent formats of the Create dialog.
enum class Format { v1, hybrid, v2 };
constexpr const char* name_of(Format f) { return f == Format::v1 ? "v1" : f == Format::hybrid ? "hybrid" : "v2"; }

struct FormatTorrent {
    fs::path file;
    swarmkeep_bencode::ByteBuffer bytes;
    std::string qbt_id;  // how qBittorrent knows it; empty: by its v1 hash
};

struct FormatPayload {
    fs::path folder;  // holds formats/
    std::uint64_t size = 0;
    std::size_t files = 0;
    std::map<Format, FormatTorrent> torrents;
};

// One folder for every format: files in the v2 file tree's (name) order, one off
// every boundary, one ending on a block but not a piece boundary, one shorter
// than a block, one just past a block, and a last one that ends off the block
// boundaries, so that v2 pads every file but the last to whole pieces and
// libtorrent asks for the block where each file ends. Pieces of the automatic
// size, as the Create dialog leaves it.
std::optional<FormatPayload> make_format_payload(const fs::path& root, std::uint64_t size,
                                                 const std::vector<Format>& formats) {
    constexpr std::uint64_t block = 16384;
    FormatPayload p;
    p.folder = root / "formats-data";
    std::vector<std::pair<std::string, std::uint64_t>> files{{"a/first.bin", size * 3 / 8 + 4321},
                                                             {"a/on_a_block.bin", size / 4 / block * block + 3 * block},
                                                             {"a/tiny.bin", 777},
                                                             {"b/middle.bin", size / 8 + 99999},
                                                             {"b/small.bin", 5 * block + 1}};
    std::uint64_t used = 0;
    for (const auto& f : files) {
        used += f.second;
    }
    std::uint64_t last = size > used + block ? size - used : block;
    if (last % block == 0) {
        last += 12241;
    }
    files.emplace_back("z_last.bin", last);
    std::uint64_t seed = 81;
    for (const auto& [name, length] : files) {
        if (!fw_test::write_pseudo_random_file(p.folder / "formats" / name, length, seed++)) {
            return std::nullopt;
        }
        p.size += length;
    }
    p.files = files.size();
    for (const Format f : formats) {
        tc::TorrentCreateOptions create;
        create.source = p.folder / "formats";
        create.created_by = "bench";
        create.version = f == Format::v1       ? tc::TorrentVersion::V1
                         : f == Format::hybrid ? tc::TorrentVersion::Hybrid
                                               : tc::TorrentVersion::V2;
        auto bytes = tc::create(create);
        if (!bytes) {
            std::fprintf(stderr, "making the %s torrent failed: %s\n", name_of(f), bytes.error().chain().c_str());
            return std::nullopt;
        }
        FormatTorrent t;
        if (f != Format::v1) {
            // qBittorrent knows a v2 torrent, a hybrid one too, by the first 20 bytes of its v2 hash.
            const auto v2 = bittorrent::v2::parse_torrent_v2(*bytes);
            if (!v2 || !v2->has_value()) {
                std::fprintf(stderr, "the %s torrent has no v2 side\n", name_of(f));
                return std::nullopt;
            }
            t.qbt_id = (*v2)->info.info_hash_v2.to_hex().substr(0, 40);
        }
        t.bytes = std::move(*bytes);
        t.file = root / (std::string("formats-") + name_of(f) + ".torrent");
        if (!tc::write_torrent_file(t.file, t.bytes)) {
            return std::nullopt;
        }
        p.torrents.emplace(f, std::move(t));
    }
    return p;
}

// We seed one format's torrent to a fresh qBittorrent: the rate in MiB/s from our
// first uploaded byte to our last one before qBittorrent holds every piece
// verified; `sent` gets the bytes we uploaded.
std::optional<double> run_format(const FormatPayload& payload, Format format, Transport transport, const fs::path& root,
                                 std::uint64_t& sent) {
    const fs::path work = root / "run";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    const FormatTorrent& torrent = payload.torrents.at(format);
    std::string why;
    auto qbt = QbittorrentPeer::start(peer_options(transport), why);
    if (!qbt) {
        std::fprintf(stderr, "qbittorrent-nox: %s\n", why.c_str());
        return std::nullopt;
    }
    auto hash = torrent.qbt_id.empty() ? qbt->add_torrent(torrent.file, work / "qbt")
                                       : qbt->add_torrent(torrent.file, work / "qbt", torrent.qbt_id);
    if (!hash) {
        std::fprintf(stderr, "%s\n", hash.error().c_str());
        return std::nullopt;
    }
    if (!qbt->wait_for(
            *hash, [](const QbittorrentTorrent& t) { return t.downloading(); }, 120s)) {
        std::fprintf(stderr, "qbittorrent-nox did not get ready:\n%s\n", qbt->diagnostics(*hash).c_str());
        return std::nullopt;
    }

    swarmkeep::runtime::Runtime rt(4);
    auto session =
        swarmkeep::runtime::block_on(rt, ss::Session::create(rt, work / "session", session_options(transport)));
    if (!session) {
        std::fprintf(stderr, "starting the session failed: %s\n", session.error().chain().c_str());
        return std::nullopt;
    }
    ss::AddParams params;
    params.output_folder = payload.folder.string();
    params.append_default_sub_folder = true;
    params.allow_overwrite = true;
    params.initial_peers =
        std::vector<SocketAddr>{SocketAddr::parse("127.0.0.1:" + std::to_string(qbt->peer_port())).value()};
    // As the service adds a .torrent: a v2-only one runs on its v1 view.
    auto prepared = bittorrent::v2::prepare_torrent_add(torrent.bytes, params);
    if (!prepared) {
        std::fprintf(stderr, "preparing the add failed: %s\n", prepared.error().chain().c_str());
        swarmkeep::runtime::block_on(rt, (*session)->stop());
        return std::nullopt;
    }
    auto added = swarmkeep::runtime::block_on(rt, (*session)->add_torrent(*prepared, params));
    std::optional<double> rate;
    const auto* ok = added ? std::get_if<ss::AddedTorrent>(&*added) : nullptr;
    if (ok == nullptr) {
        std::fprintf(stderr, "the torrent was not added\n");
    } else {
        const auto t = ok->handle;
        const auto uploaded = [&] {
            const auto l = t.live();
            return l ? l->uploaded_bytes : 0;
        };
        std::optional<Phase> phase;
        bool complete = false;
        if (wait_checked(t)) {
            // qBittorrent's Web API is asked rarely until we have sent the payload,
            // then every 20 ms; the end is our last byte sent before it is complete.
            const auto start = Clock::now();
            std::optional<Clock::time_point> first;
            std::uint64_t last = 0;
            auto last_change = start;
            auto last_asked = start;
            while (Clock::now() - start < 10min && Clock::now() - last_change < 30s) {
                const std::uint64_t now = uploaded();
                if (now > 0 && !first) {
                    first = Clock::now();
                }
                if (now != last) {
                    last = now;
                    last_change = Clock::now();
                }
                const auto every = now >= payload.size ? 20ms : 250ms;
                if (Clock::now() - last_asked >= every) {
                    last_asked = Clock::now();
                    const auto row = qbt->torrent(*hash);
                    if (row && row->complete()) {
                        complete = true;
                        phase = Phase{first.value_or(last_change), last_change};
                        break;
                    }
                }
                // Finer than the other directions' polls: a small folder goes in a few milliseconds.
                std::this_thread::sleep_for(200us);
            }
        }
        sent = uploaded();
        if (!phase) {
            std::fprintf(stderr, "formats %s %s %s (sent %llu of %llu bytes)\n%s\n", name_of(transport),
                         name_of(format), complete ? "did not start" : "stopped or ran out of time",
                         static_cast<unsigned long long>(sent), static_cast<unsigned long long>(payload.size),
                         qbt->diagnostics(*hash).c_str());
        } else if (const auto diff = fw_test::compare_trees(payload.folder / "formats", work / "qbt" / "formats");
                   !diff.empty()) {
            std::fprintf(stderr, "the copy differs: %s\n", diff.c_str());
        } else {
            rate = static_cast<double>(payload.size) / (1 << 20) / seconds(phase->end - phase->first);
        }
    }
    swarmkeep::runtime::block_on(rt, (*session)->stop());
    qbt.reset();
    fs::remove_all(work, ec);
    return rate;
}

// Who seeds in the first-byte direction, always to a qBittorrent with its
// defaults (uTP and TCP on, dialling uTP first): our engine with uTP off, a
// qBittorrent with uTP off (incoming and outgoing), a qBittorrent as it comes.
enum class FirstByteSeeder { ours, qbt_utp_off, qbt_default };
constexpr const char* name_of(FirstByteSeeder s) {
    return s == FirstByteSeeder::ours ? "ours" : s == FirstByteSeeder::qbt_utp_off ? "qbt-utp-off" : "qbt-default";
}

// The first-byte torrent: as small as a first connection's cost shows up in.
std::optional<Payload> make_small_payload(const fs::path& root) {
    Payload p;
    p.folder = root / "first-byte-data";
    p.size = (2u << 20) + 99;
    if (!fw_test::write_pseudo_random_file(p.folder / "payload" / "small.bin", p.size, 73)) {
        return std::nullopt;
    }
    tc::TorrentCreateOptions create;
    create.source = p.folder / "payload" / "small.bin";
    create.piece_size = 1u << 18;
    create.created_by = "bench";
    if (!make_payload_torrent(p, create, root / "first-byte.torrent")) {
        return std::nullopt;
    }
    return p;
}

// Seconds from the leecher's add-peers call to the first payload byte, by the
// leecher's downloaded counter and by the seeder's uploaded one; none where that
// clock saw nothing within first_byte_bound.
struct FirstByte {
    std::optional<double> leecher;
    std::optional<double> seeder;
};

// Both qBittorrents catch their torrent rows up every 5 ms instead of every
// 1.5 s, so that the wait for their being ready ends soon; it changes how often
// they report, not when libtorrent connects.
constexpr unsigned first_byte_refresh_ms = 5;
constexpr auto first_byte_bound = 20s;

// The sum of one counter ("downloaded" or "uploaded") over a torrent's peers in
// sync/torrentPeers, which qBittorrent reads from libtorrent at each call; the
// torrent's own counters in torrents/info only grow at libtorrent's once-a-second
// tick, about a second late.
std::uint64_t peer_bytes(QbittorrentPeer& peer, const std::string& hash, const std::string& field) {
    const auto body = peer.get("/api/v2/sync/torrentPeers?hash=" + hash);
    if (!body) {
        return 0;
    }
    const std::string key = "\"" + field + "\":";
    std::uint64_t sum = 0;
    for (std::size_t at = body->find(key); at != std::string::npos; at = body->find(key, at + 1)) {
        sum += std::strtoull(body->c_str() + at + key.size(), nullptr, 10);
    }
    return sum;
}

// One fresh default qBittorrent learns the seeder's address once both sides
// are ready; the whole copy is checked afterwards.
std::optional<FirstByte> run_first_byte(const Payload& payload, FirstByteSeeder who, const fs::path& root) {
    const fs::path work = root / "run";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    std::string why;
    QbittorrentOptions leecher_options;
    leecher_options.refresh_interval_ms = first_byte_refresh_ms;
    auto leecher = QbittorrentPeer::start(leecher_options, why);
    std::unique_ptr<QbittorrentPeer> seeder;
    if (leecher && who != FirstByteSeeder::ours) {
        QbittorrentOptions o = leecher_options;
        if (who == FirstByteSeeder::qbt_utp_off) {
            o.protocol = QbittorrentOptions::Protocol::tcp;
        }
        seeder = QbittorrentPeer::start(o, why);
    }
    if (!leecher || (who != FirstByteSeeder::ours && !seeder)) {
        std::fprintf(stderr, "qbittorrent-nox: %s\n", why.c_str());
        return std::nullopt;
    }
    auto hash = leecher->add_torrent(payload.torrent_file, work / "qbt");
    if (hash && seeder) {
        if (auto seeded = seeder->add_torrent(payload.torrent_file, payload.folder / "payload"); !seeded) {
            hash = seeded;
        }
    }
    if (!hash) {
        std::fprintf(stderr, "%s\n", hash.error().c_str());
        return std::nullopt;
    }
    if (!leecher->wait_for(
            *hash, [](const QbittorrentTorrent& t) { return t.downloading(); }, 120s) ||
        (seeder && !seeder->wait_for(
                       *hash, [](const QbittorrentTorrent& t) { return t.complete(); }, 120s))) {
        std::fprintf(stderr, "qbittorrent-nox did not get ready\n");
        return std::nullopt;
    }

    swarmkeep::runtime::Runtime rt(4);
    std::optional<swarmkeep::TorrentHandle> ours;
    std::shared_ptr<ss::Session> session;
    std::uint16_t port = seeder ? seeder->peer_port() : 0;
    const auto stop = [&] {
        if (session) {
            swarmkeep::runtime::block_on(rt, session->stop());
        }
        leecher.reset();
        seeder.reset();
        fs::remove_all(work, ec);
    };
    if (who == FirstByteSeeder::ours) {
        // TCP alone, as in the interop test: a uTP SYN is turned away at once.
        auto created = swarmkeep::runtime::block_on(
            rt, ss::Session::create(rt, work / "session", session_options(Transport::tcp)));
        if (!created) {
            std::fprintf(stderr, "starting the session failed: %s\n", created.error().chain().c_str());
            stop();
            return std::nullopt;
        }
        session = std::move(*created);
        ss::AddParams params;
        params.output_folder = (payload.folder / "payload").string();
        params.allow_overwrite = true;
        auto added = swarmkeep::runtime::block_on(
            rt, session->add_torrent(ss::AddTorrentFileBytes{payload.torrent_bytes}, params));
        const auto* ok = added ? std::get_if<ss::AddedTorrent>(&*added) : nullptr;
        if (ok == nullptr || !wait_checked(ok->handle) || !session->listen_addr()) {
            std::fprintf(stderr, "our seed did not get ready\n");
            stop();
            return std::nullopt;
        }
        ours = ok->handle;
        port = session->listen_addr()->port();
    }

    if (auto dialled = leecher->add_peers(*hash, {"127.0.0.1:" + std::to_string(port)}); !dialled) {
        std::fprintf(stderr, "%s\n", dialled.error().c_str());
        stop();
        return std::nullopt;
    }
    const auto told = Clock::now();
    FirstByte result;
    // Our counter is read every 200 us; each Web API every 5 ms.
    auto last_asked = told - 1h;
    while ((!result.leecher || !result.seeder) && Clock::now() - told < first_byte_bound) {
        if (ours && !result.seeder) {
            if (const auto l = ours->live(); l && l->uploaded_bytes > 0) {
                result.seeder = seconds(Clock::now() - told);
            }
        }
        if (Clock::now() - last_asked >= 5ms) {
            last_asked = Clock::now();
            if (!result.leecher && peer_bytes(*leecher, *hash, "downloaded") > 0) {
                result.leecher = seconds(Clock::now() - told);
            }
            if (seeder && !result.seeder && peer_bytes(*seeder, *hash, "uploaded") > 0) {
                result.seeder = seconds(Clock::now() - told);
            }
        }
        std::this_thread::sleep_for(200us);
    }
    std::optional<FirstByte> out;
    if (!result.leecher && !result.seeder) {
        // A measured outcome, not a fault of the bench: libtorrent can leave a
        // peer alone for longer than this after a failed first try.
        out = result;
    } else if (!leecher->wait_for(
                   *hash, [](const QbittorrentTorrent& t) { return t.complete(); }, 60s)) {
        std::fprintf(stderr, "first-byte %s: the leecher did not complete\n%s\n", name_of(who),
                     leecher->diagnostics(*hash).c_str());
    } else if (const auto diff = fw_test::compare_trees(payload.folder / "payload", work / "qbt"); !diff.empty()) {
        std::fprintf(stderr, "the copy differs: %s\n", diff.c_str());
    } else {
        out = result;
    }
    stop();
    return out;
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string transport_list = argc > 3 ? argv[3] : "tcp,utp,mse";
    const std::string direction_list = argc > 4 ? argv[4] : "download,seed";
    const std::string format_list = argc > 5 ? argv[5] : "v1,hybrid,v2";
    const char* const direction_names[] = {"download",          "seed",      "reference", "formats",
                                           "formats-reference", "first-byte"};
    const auto listed = [](const std::string& list, const char* name) {
        return ("," + list + ",").find(std::string(",") + name + ",") != std::string::npos;
    };
    std::vector<Transport> transports;
    for (const Transport t : {Transport::tcp, Transport::utp, Transport::mse}) {
        if (listed(transport_list, name_of(t))) {
            transports.push_back(t);
        }
    }
    // 0 we download, 1 we seed, 2 qBittorrent to qBittorrent, 3 we seed each
    // format, 4 qBittorrent seeds each format to qBittorrent, 5 the first byte
    // from each kind of seeder.
    std::vector<int> directions;
    for (const int d : {0, 1, 2, 3, 4, 5}) {
        if (listed(direction_list, direction_names[d])) {
            directions.push_back(d);
        }
    }
    std::vector<Format> formats;
    for (const Format f : {Format::v1, Format::hybrid, Format::v2}) {
        if (listed(format_list, name_of(f))) {
            formats.push_back(f);
        }
    }
    if (size_mib < 8 || runs < 1 || transports.empty() || directions.empty() || formats.empty()) {
        std::fprintf(stderr,
                     "usage: bench_qbittorrent_peer [SIZE_MIB >= 8] [RUNS >= 1] [tcp,utp,mse] "
                     "[download,seed,reference,formats,formats-reference,first-byte] [v1,hybrid,v2]\n");
        return 2;
    }
    if (!QbittorrentPeer::installed()) {
        std::fprintf(stderr, "qbittorrent-nox is not installed\n");
        return 1;
    }
    if (const char* f = std::getenv("FW_BENCH_LOG")) {
        if (auto filter = swarmkeep::log::Filter::parse(f)) {
            swarmkeep::log::install(*filter, {.console = true});
        }
    }
    std::string pattern = (fs::temp_directory_path() / "fw-bench-qbt-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    const fs::path root = pattern;
    const bool with_formats = std::ranges::any_of(directions, [](int d) { return d == 3 || d == 4; });
    const bool with_first_byte = std::ranges::find(directions, 5) != directions.end();
    const bool with_others = std::ranges::any_of(directions, [](int d) { return d < 3; });
    const auto payload = with_others ? make_payload(root, size_mib << 20) : std::optional<Payload>{};
    const auto format_payload =
        with_formats ? make_format_payload(root, size_mib << 20, formats) : std::optional<FormatPayload>{};
    const auto small_payload = with_first_byte ? make_small_payload(root) : std::optional<Payload>{};
    if ((with_others && !payload) || (with_formats && !format_payload) || (with_first_byte && !small_payload)) {
        std::fprintf(stderr, "cannot write the data\n");
        std::error_code ec;
        fs::remove_all(root, ec);
        return 1;
    }
    std::printf("cores: %u, size: %llu MiB, runs: %d\n", std::thread::hardware_concurrency(),
                static_cast<unsigned long long>(size_mib), runs);
    std::fflush(stdout);
    std::map<std::pair<int, Transport>, std::vector<double>> rates;
    std::map<std::pair<int, Transport>, int> failures;
    std::map<std::tuple<int, Format, Transport>, std::vector<double>> format_rates;
    std::map<std::tuple<int, Format, Transport>, int> format_failures;
    std::map<FirstByteSeeder, std::vector<FirstByte>> first_bytes;
    std::map<FirstByteSeeder, int> first_byte_failures;
    const char* only = std::getenv("FW_BENCH_ONLY");
    // A case runs when FW_BENCH_ONLY is unset or names it or a case above it
    // ("formats:tcp" takes "formats:tcp:v2").
    const auto chosen = [&](const std::string& key) {
        if (only == nullptr) {
            return true;
        }
        const std::string list = std::string(" ") + only + " ";
        for (std::string k = key;; k.erase(k.rfind(':'))) {
            if (list.find(" " + k + " ") != std::string::npos) {
                return true;
            }
            if (k.rfind(':') == std::string::npos) {
                return false;
            }
        }
    };
    for (int r = 0; r < runs; ++r) {
        for (const int d : directions) {
            if (d == 5) {
                // The order of the seeders turns from round to round.
                constexpr FirstByteSeeder seeders[] = {FirstByteSeeder::ours, FirstByteSeeder::qbt_utp_off,
                                                       FirstByteSeeder::qbt_default};
                for (std::size_t i = 0; i < 3; ++i) {
                    const FirstByteSeeder who = seeders[(i + static_cast<std::size_t>(r)) % 3];
                    if (!chosen(std::string("first-byte:") + name_of(who))) {
                        continue;
                    }
                    const auto fb = run_first_byte(*small_payload, who, root);
                    const auto shown = [](const std::optional<double>& s) {
                        char text[32];
                        std::snprintf(text, sizeof text, s ? "%.3f s" : "over 20 s", s.value_or(0));
                        return std::string(text);
                    };
                    if (fb) {
                        first_bytes[who].push_back(*fb);
                        std::printf("run %d first-byte %-11s: leecher %s, seeder %s\n", r + 1, name_of(who),
                                    shown(fb->leecher).c_str(), shown(fb->seeder).c_str());
                    } else {
                        ++first_byte_failures[who];
                        std::printf("run %d first-byte %-11s: failed\n", r + 1, name_of(who));
                    }
                    std::fflush(stdout);
                }
                continue;
            }
            for (std::size_t i = 0; i < transports.size(); ++i) {
                const Transport t = transports[(i + static_cast<std::size_t>(r)) % transports.size()];
                if (d >= 3) {
                    // The order of the formats turns from round to round too.
                    for (std::size_t j = 0; j < formats.size(); ++j) {
                        const Format f = formats[(j + static_cast<std::size_t>(r)) % formats.size()];
                        if (!chosen(std::string(direction_names[d]) + ":" + name_of(t) + ":" + name_of(f))) {
                            continue;
                        }
                        std::uint64_t sent = 0;
                        const FormatTorrent& torrent = format_payload->torrents.at(f);
                        const auto rate = d == 3 ? run_format(*format_payload, f, t, root, sent)
                                                 : run_reference({format_payload->folder, torrent.file, torrent.qbt_id,
                                                                  "formats", format_payload->size},
                                                                 t, root);
                        std::string line = rate ? std::to_string(*rate) + " MiB/s" : "failed";
                        if (d == 3) {
                            line +=
                                ", sent " +
                                std::to_string(static_cast<double>(sent) / static_cast<double>(format_payload->size)) +
                                " of the files' bytes";
                        }
                        std::printf("run %d %-9s %s %-6s: %s\n", r + 1, direction_names[d], name_of(t), name_of(f),
                                    line.c_str());
                        std::fflush(stdout);
                        if (rate) {
                            format_rates[{d, f, t}].push_back(*rate);
                        } else {
                            ++format_failures[{d, f, t}];
                        }
                    }
                    continue;
                }
                if (!chosen(std::string(direction_names[d]) + ":" + name_of(t))) {
                    continue;
                }
                const auto rate =
                    d == 2
                        ? run_reference({payload->folder, payload->torrent_file, "", "payload", payload->size}, t, root)
                        : run_once(*payload, t, d == 1, root);
                std::printf("run %d %-9s %s: %s\n", r + 1, direction_names[d], name_of(t),
                            rate ? (std::to_string(*rate) + " MiB/s").c_str() : "failed");
                std::fflush(stdout);
                if (rate) {
                    rates[{d, t}].push_back(*rate);
                } else {
                    ++failures[{d, t}];
                }
            }
        }
    }
    int status = 0;
    for (const int d : directions) {
        if (d >= 3) {
            continue;
        }
        const char* dir = direction_names[d];
        std::map<Transport, double> med;
        for (const Transport t : transports) {
            const auto& v = rates[{d, t}];
            if (v.empty() && failures[{d, t}] == 0) {
                continue;  // left out by FW_BENCH_ONLY
            }
            if (v.empty()) {
                std::printf("%s %s: every run failed\n", dir, name_of(t));
                status = 1;
                continue;
            }
            med[t] = median(v);
            std::printf("%s %s: median %.1f MiB/s over %zu runs (%d failed)\n", dir, name_of(t), med[t], v.size(),
                        failures[{d, t}]);
        }
        for (const Transport t : {Transport::utp, Transport::mse}) {
            if (med.contains(Transport::tcp) && med.contains(t)) {
                std::printf("%s ratio %s / tcp: %.2f\n", dir, name_of(t), med[t] / med[Transport::tcp]);
            }
        }
    }
    if (with_first_byte) {
        std::printf("first-byte: %llu bytes, pieces of 256 KiB; seconds from add-peers to the first payload byte\n",
                    static_cast<unsigned long long>(small_payload->size));
    }
    for (const FirstByteSeeder who :
         {FirstByteSeeder::ours, FirstByteSeeder::qbt_utp_off, FirstByteSeeder::qbt_default}) {
        if (!first_bytes.contains(who) && !first_byte_failures.contains(who)) {
            continue;  // not run
        }
        const auto& runs_of = first_bytes[who];
        if (runs_of.empty()) {
            std::printf("first-byte %s: every run failed\n", name_of(who));
            status = 1;
            continue;
        }
        for (const bool by_leecher : {true, false}) {
            // A run that saw nothing within the bound counts as slower than any other.
            std::vector<double> v;
            for (const auto& fb : runs_of) {
                v.push_back((by_leecher ? fb.leecher : fb.seeder).value_or(1e9));
            }
            const auto under = std::ranges::count_if(v, [](double s) { return s < 1.5; });
            const auto over = std::ranges::count_if(v, [](double s) { return s >= 1e9; });
            const auto shown = [](double s) {
                char text[32];
                std::snprintf(text, sizeof text, s < 20 ? "%.3f s" : "over 20 s", s);
                return std::string(text);
            };
            std::printf(
                "first-byte %-11s by the %s: median %s, min %s, max %s, under 1.5 s in %lld of %zu, over 20 s "
                "in %lld (%d failed)\n",
                name_of(who), by_leecher ? "leecher" : "seeder ", shown(median(v)).c_str(),
                shown(std::ranges::min(v)).c_str(), shown(std::ranges::max(v)).c_str(), static_cast<long long>(under),
                v.size(), static_cast<long long>(over), first_byte_failures[who]);
        }
    }
    if (with_formats) {
        std::printf("formats: %.1f MiB in %zu files, pieces of %u KiB\n",
                    static_cast<double>(format_payload->size) / (1 << 20), format_payload->files,
                    tc::automatic_piece_length(format_payload->size) / 1024);
    }
    for (const int d : directions) {
        for (const Transport t : d == 3 || d == 4 ? transports : std::vector<Transport>{}) {
            const char* dir = direction_names[d];
            std::map<Format, double> med;
            for (const Format f : formats) {
                const auto& v = format_rates[{d, f, t}];
                if (v.empty() && format_failures[{d, f, t}] == 0) {
                    continue;  // left out by FW_BENCH_ONLY
                }
                if (v.empty()) {
                    std::printf("%s %s %s: every run failed\n", dir, name_of(t), name_of(f));
                    status = 1;
                    continue;
                }
                med[f] = median(v);
                std::printf("%s %s %s: median %.1f MiB/s over %zu runs (%d failed)\n", dir, name_of(t), name_of(f),
                            med[f], v.size(), format_failures[{d, f, t}]);
            }
            for (const Format f : {Format::v2, Format::v1}) {
                if (med.contains(Format::hybrid) && med.contains(f)) {
                    std::printf("%s %s ratio %s / hybrid: %.2f\n", dir, name_of(t), name_of(f),
                                med[f] / med[Format::hybrid]);
                }
            }
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
