// Web seeds as peers of a live torrent of our engine: torrents made by mktorrent
// whose only source is their "url-list", served by a loopback server that answers
// Range requests, download byte for byte in every BEP 19 URL form; servers that
// ignore ranges or lie about lengths end each run with the fetch's error, restart
// and give up without the torrent taking a byte; a server whose data fails the
// hashes is dropped and the pieces come from a wire seeder instead; an honest web
// seed and a wire seeder (one of our engines, or aria2c) complete a torrent
// together; a BEP 17 seed serves whole pieces; required incoming encryption
// refuses the plaintext seed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bittorrent/mse.hpp"
#include "bittorrent/webseed.hpp"
#include "bittorrent/webseed_peer.hpp"
#include "loopback_servers.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/bencode/metainfo.hpp"
#include "swarmkeep/session/session.hpp"
#include "swarmkeep/torrent_metadata.hpp"

namespace {

namespace fs = std::filesystem;
namespace ss = swarmkeep::session;
namespace ws = bittorrent::webseed;
using namespace std::chrono_literals;
using bittorrent::testing::Engines;
using bittorrent::testing::finished;
using bittorrent::testing::have_program;
using bittorrent::testing::loopback_session_options;
using bittorrent::testing::read_file;
using bittorrent::testing::run_program;
using bittorrent::testing::TempDir;
using bittorrent::testing::wait_until;
using bittorrent::testing::write_random_file;
using swarmkeep::log::Level;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using swarmkeep_http::testing::LoopbackHttpServer;

std::string text(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// How the server answers a Range request for a file it holds.
enum class Answer { honest, whole_file_200, one_byte_more, one_byte_less, corrupt };

// Short pauses, so that a seed's five restarts fit in a test; the restart pause
// still leaves the engine time to see the previous run's pipe close.
constexpr ws::SeedTimings k_timings{1ms, 150ms};

class WebSeedEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_program("mktorrent")) {
            GTEST_SKIP() << "mktorrent is not installed";
        }
    }

    HttpReply answer(const HttpRequestRecord& r) {
        std::string body;
        {
            const std::lock_guard lock(m_mutex);
            const auto file = m_served.find(r.target);
            if (file == m_served.end()) {
                return HttpReply::with(404, "");
            }
            body = file->second;
        }
        const auto range = r.header("Range");
        if (!range || !range->starts_with("bytes=")) {
            return HttpReply::with(400, "");
        }
        const auto dash = range->find('-');
        const std::size_t first = std::stoul(range->substr(6, dash - 6));
        const std::size_t last = std::stoul(range->substr(dash + 1));
        if (dash == std::string::npos || last < first || last >= body.size()) {
            return HttpReply::with(416, "");
        }
        std::string part = body.substr(first, last - first + 1);
        switch (m_answer) {
        case Answer::honest:
            break;
        case Answer::whole_file_200:
            return HttpReply::ok(body);
        case Answer::one_byte_more:
            part.push_back('!');
            break;
        case Answer::one_byte_less:
            part.pop_back();
            break;
        case Answer::corrupt:
            part[part.size() / 2] = static_cast<char>(part[part.size() / 2] ^ 0x5A);
            break;
        }
        return HttpReply::with(206, std::move(part));
    }

    // mktorrent's torrent of `content` (32 KiB pieces) with one web seed.
    void make_torrent(const fs::path& content, const std::string& seed_url) {
        const fs::path out = m_dir.path() / "web.torrent";
        const auto made = run_program({"mktorrent", "-l", "15", "-w", seed_url, "-o", out.string(), content.string()});
        ASSERT_EQ(made.exit_code, 0) << made.output;
        m_torrent = std::make_shared<const swarmkeep_bencode::ByteBuffer>(read_file(out));
    }

    void serve(const std::string& target, const fs::path& file) {
        const std::lock_guard lock(m_mutex);
        m_served[target] = text(read_file(file));
    }

    swarmkeep_http::HttpClient client() {
        swarmkeep_http::ClientOptions options;
        options.user_agent = "Ferrowisp/test";
        auto c = swarmkeep_http::HttpClient::create(m_engines.runtime().executor(), options);
        EXPECT_TRUE(c.has_value());
        return *c;
    }

    // Adds the torrent to the session with nothing on disk and starts its web seeds.
    swarmkeep::TorrentHandle add_with_web_seeds(const std::shared_ptr<ss::Session>& session) {
        auto t = m_engines.add(*session, ss::AddTorrentFileBytes{m_torrent}, m_dir.path() / "leech", false);
        if (t) {
            ws::start_web_seeds(session, m_engines.runtime().executor(), t, *m_torrent, client(), nullptr, k_timings);
        }
        return t;
    }

    // The verified bytes the torrent took from its first web seed.
    static std::uint64_t from_web_seed(const swarmkeep::TorrentHandle& t) {
        const swarmkeep_dualstack_sockets::SocketAddr seed(
            swarmkeep_dualstack_sockets::IpAddr::v4(ws::seed_address(0).ip), ws::seed_address(0).port);
        for (const auto& peer : t.peers()) {
            if (peer.addr == seed) {
                return peer.downloaded_and_checked_bytes;
            }
        }
        return 0;
    }

    static std::uint64_t checked_bytes(const swarmkeep::TorrentHandle& t) {
        const auto stats = t.stats();
        return stats.live ? stats.live->downloaded_and_checked_bytes : 0;
    }

    TempDir m_dir;
    Engines m_engines{m_dir.path() / "downloads"};
    std::mutex m_mutex;
    std::map<std::string, std::string> m_served;
    Answer m_answer = Answer::honest;
    std::shared_ptr<const swarmkeep_bencode::ByteBuffer> m_torrent;
};

// ---- downloads from the url-list alone ------------------------------------------

struct FormCase {
    const char* name;
    bool multi_file;
    const char* base;                                         // the url-list entry's path
    std::vector<std::pair<const char*, const char*>> served;  // request target, file under the content
};

class UrlForms : public WebSeedEngine, public ::testing::WithParamInterface<FormCase> {};

TEST_P(UrlForms, TheTorrentDownloadsByteForByteFromItsWebSeed) {
    const FormCase& c = GetParam();
    // Sizes off the piece boundaries, so that pieces cross files.
    const fs::path content = c.multi_file ? m_dir.path() / "seed" / "Web Set" : m_dir.path() / "seed" / "Web One.bin";
    if (c.multi_file) {
        write_random_file(content / "a.bin", 100000, 1);
        write_random_file(content / "sub dir" / "c d+e.bin", 70001, 2);
        write_random_file(content / "z.txt", 1, 3);
    } else {
        write_random_file(content, 300001, 4);
    }
    LoopbackHttpServer server([this](const HttpRequestRecord& r) { return answer(r); });
    for (const auto& [target, file] : c.served) {
        serve(target, c.multi_file ? content / file : content);
    }
    ASSERT_NO_FATAL_FAILURE(make_torrent(content, server.url(c.base)));

    auto session = m_engines.start(loopback_session_options());
    ASSERT_TRUE(session);
    auto t = add_with_web_seeds(session);
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 60s)) << server.request_count() << " requests";

    const fs::path got = m_dir.path() / "leech" / content.filename();
    if (c.multi_file) {
        for (const auto& [target, file] : c.served) {
            EXPECT_TRUE(read_file(got / file) == read_file(content / file)) << file;
        }
    } else {
        EXPECT_TRUE(read_file(got) == read_file(content));
    }
    // Every byte came through the engine's verification and counts as downloaded.
    EXPECT_EQ(checked_bytes(t), t.metadata()->lengths().total_length());
    for (const auto& r : server.requests()) {
        EXPECT_TRUE(r.header("Range").has_value()) << r.target;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bep19, UrlForms,
    ::testing::Values(
        FormCase{"single_file_url_names_the_file", false, "/dl/any%20name.iso", {{"/dl/any%20name.iso", ""}}},
        FormCase{"single_file_url_is_a_folder", false, "/dl/", {{"/dl/Web%20One.bin", ""}}},
        FormCase{"multi_file",
                 true,
                 "/seed",
                 {{"/seed/Web%20Set/a.bin", "a.bin"},
                  {"/seed/Web%20Set/sub%20dir/c%20d%2Be.bin", "sub dir/c d+e.bin"},
                  {"/seed/Web%20Set/z.txt", "z.txt"}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(WebSeedEngine, AnHttpSeedServesTheTorrentAWholePieceAtATime) {
    const fs::path content = m_dir.path() / "seed" / "Script Set";
    write_random_file(content / "a.bin", 150001, 8);
    write_random_file(content / "b.bin", 40000, 9);
    const std::string all = text(read_file(content / "a.bin")) + text(read_file(content / "b.bin"));
    LoopbackHttpServer server([&](const HttpRequestRecord& r) {
        // BEP 17: the script finds the piece by its number; no Range header.
        const auto at = r.target.find("&piece=");
        if (!r.target.starts_with("/seed.php?info_hash=") || at == std::string::npos || r.header("Range")) {
            return HttpReply::with(400, "");
        }
        const std::size_t piece = std::stoul(r.target.substr(at + 7));
        if (piece * 32768 >= all.size()) {
            return HttpReply::with(404, "");
        }
        return HttpReply::ok(all.substr(piece * 32768, 32768));
    });
    // mktorrent writes no "httpseeds": the list goes in before "info", keeping the keys in order.
    ASSERT_NO_FATAL_FAILURE(make_torrent(content, server.url("/unused")));
    std::string bytes = text(*m_torrent);
    const std::string url_list =
        "8:url-list" + std::to_string(server.url("/unused").size()) + ":" + server.url("/unused");
    ASSERT_NE(bytes.find(url_list), std::string::npos);
    bytes.erase(bytes.find(url_list), url_list.size());
    const std::string seed_url = server.url("/seed.php");
    const auto info = bytes.find("4:infod");
    ASSERT_NE(info, std::string::npos);
    bytes.insert(info, "9:httpseedsl" + std::to_string(seed_url.size()) + ":" + seed_url + "e");
    const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
    m_torrent = std::make_shared<const swarmkeep_bencode::ByteBuffer>(first, first + bytes.size());
    ASSERT_EQ(ws::seed_urls(*m_torrent, "httpseeds"), std::vector<std::string>{seed_url});
    ASSERT_TRUE(ws::seed_urls(*m_torrent, "url-list").empty());

    auto session = m_engines.start(loopback_session_options());
    ASSERT_TRUE(session);
    auto t = add_with_web_seeds(session);
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 60s)) << server.request_count() << " requests";
    const fs::path got = m_dir.path() / "leech" / "Script Set";
    EXPECT_TRUE(text(read_file(got / "a.bin")) + text(read_file(got / "b.bin")) == all);
    // One request per piece: the seed keeps the piece while the engine takes its blocks.
    EXPECT_EQ(server.request_count(), t.metadata()->info().piece_count());
}

// ---- servers that lie ---------------------------------------------------------

struct LieCase {
    const char* name;
    Answer answer;
    const char* error;  // after the URL
};

class LyingServers : public WebSeedEngine, public ::testing::WithParamInterface<LieCase> {};

TEST_P(LyingServers, EveryRunEndsWithTheErrorAndTheTorrentTakesNothing) {
    const LieCase& c = GetParam();
    m_answer = c.answer;
    // Eight whole pieces, so that every request asks for 32768 bytes.
    const fs::path content = m_dir.path() / "seed" / "eight.bin";
    write_random_file(content, 8 * 32768, 5);
    LoopbackHttpServer server([this](const HttpRequestRecord& r) { return answer(r); });
    serve("/eight.bin", content);
    const std::string url = server.url("/eight.bin");
    ASSERT_NO_FATAL_FAILURE(make_torrent(content, url));

    swarmkeep::log::Capture capture;
    auto session = m_engines.start(loopback_session_options());
    ASSERT_TRUE(session);
    auto t = add_with_web_seeds(session);
    ASSERT_TRUE(t);
    const std::string gave_up = "web seed " + url + " gave up after 5 restarts";
    ASSERT_TRUE(wait_until([&] { return capture.contains(Level::warn, gave_up); }, 60s));

    EXPECT_TRUE(capture.contains(Level::debug, "web seed " + url + " stopped: " + url + c.error));
    EXPECT_TRUE(capture.contains(Level::debug, "web seed fetch failed: " + url + c.error + " attempt=2"));
    EXPECT_TRUE(capture.contains(Level::debug, "restarting web seed " + url + " attempt=5"));
    EXPECT_FALSE(capture.contains(Level::debug, "could not be attached"));
    // Six runs of three attempts each, and not one byte taken.
    EXPECT_EQ(server.request_count(), 18U);
    EXPECT_FALSE(finished(t));
    EXPECT_EQ(checked_bytes(t), 0U);
    EXPECT_EQ(t.live()->have_bytes, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LyingServers,
    ::testing::Values(LieCase{"ignores_the_range", Answer::whole_file_200, " answered 200 OK, expected 206"},
                      LieCase{"one_byte_more", Answer::one_byte_more, " returned more than the 32768 bytes asked for"},
                      LieCase{"one_byte_less", Answer::one_byte_less, " returned 32767 bytes, expected 32768"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- with a wire seeder -------------------------------------------------------

class WithWireSeeder : public WebSeedEngine {
protected:
    void SetUp() override {
        WebSeedEngine::SetUp();
        if (IsSkipped()) {
            return;
        }
        content = m_dir.path() / "seed" / "Mixed";
        write_random_file(content / "one.bin", 700001, 6);
        write_random_file(content / "two.bin", 500000, 7);
        server = std::make_unique<LoopbackHttpServer>([this](const HttpRequestRecord& r) { return answer(r); });
        serve("/m/Mixed/one.bin", content / "one.bin");
        serve("/m/Mixed/two.bin", content / "two.bin");
        ASSERT_NO_FATAL_FAILURE(make_torrent(content, server->url("/m")));
        seeder = m_engines.start(loopback_session_options());
        ASSERT_TRUE(seeder);
        auto seeding = m_engines.add(*seeder, ss::AddTorrentFileBytes{m_torrent}, m_dir.path() / "seed", true);
        ASSERT_TRUE(seeding && wait_until([&] { return finished(seeding); }, 30s));
        leecher = m_engines.start(loopback_session_options());
        ASSERT_TRUE(leecher);
    }

    void expect_complete_copy() const {
        for (const char* file : {"one.bin", "two.bin"}) {
            EXPECT_TRUE(read_file(m_dir.path() / "leech" / "Mixed" / file) == read_file(content / file)) << file;
        }
    }

    fs::path content;
    std::unique_ptr<LoopbackHttpServer> server;
    std::shared_ptr<ss::Session> seeder;
    std::shared_ptr<ss::Session> leecher;
};

TEST_F(WithWireSeeder, AWebSeedAndAWireSeederCompleteTheTorrentTogether) {
    auto t = add_with_web_seeds(leecher);
    ASSERT_TRUE(t);
    // The web seed has delivered verified pieces before the wire seeder joins.
    ASSERT_TRUE(wait_until([&] { return from_web_seed(t) > 0; }, 30s));
    ASSERT_TRUE(t.add_peer(*seeder->listen_addr(), swarmkeep::PeerSource::Manual));
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 60s));
    expect_complete_copy();
    EXPECT_EQ(checked_bytes(t), t.metadata()->lengths().total_length());
    EXPECT_GT(from_web_seed(t), 0U);
}

TEST_F(WithWireSeeder, PiecesThatFailTheirHashAreTakenFromTheWireSeederInstead) {
    m_answer = Answer::corrupt;
    swarmkeep::log::Capture capture;
    auto t = add_with_web_seeds(leecher);
    ASSERT_TRUE(t);
    // The engine checks the web seed's first piece, refuses it and drops the seed.
    ASSERT_TRUE(wait_until([&] { return capture.contains(Level::warn, "did not validate"); }, 30s));
    EXPECT_EQ(checked_bytes(t), 0U);
    EXPECT_EQ(from_web_seed(t), 0U);
    ASSERT_TRUE(t.add_peer(*seeder->listen_addr(), swarmkeep::PeerSource::Manual));
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 60s));
    expect_complete_copy();
}

TEST_F(WithWireSeeder, AWebSeedAndAria2SeedingTheSameTorrentCompleteItTogether) {
    if (!have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    const fs::path torrent_file = m_dir.path() / "web.torrent";
    const std::uint16_t port = bittorrent::testing::free_tcp_port();
    auto argv = bittorrent::testing::aria2_args(m_dir.path() / "seed", port);
    argv.insert(argv.end(), {"--seed-ratio=0.0", "--bt-seed-unverified=true", torrent_file.string()});
    bittorrent::testing::Child aria2;
    const fs::path log = m_dir.path() / "aria2c.log";
    ASSERT_TRUE(aria2.start(argv, log));
    ASSERT_TRUE(wait_until([&] { return bittorrent::testing::accepts_connections(port); }, 30s))
        << bittorrent::testing::read_text(log);

    auto t = add_with_web_seeds(leecher);
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_until([&] { return from_web_seed(t) > 0; }, 30s));
    ASSERT_TRUE(t.add_peer(bittorrent::testing::loopback(port), swarmkeep::PeerSource::Manual));
    ASSERT_TRUE(wait_until([&] { return finished(t); }, 60s)) << bittorrent::testing::read_text(log);
    expect_complete_copy();
}

// ---- refused attach -------------------------------------------------------------

struct EncryptionCase {
    const char* name;
    bool require;
    bool attached;
};

class IncomingEncryption : public WebSeedEngine, public ::testing::WithParamInterface<EncryptionCase> {};

// The seed is a plaintext incoming peer: required encryption refuses it once and
// for good, preferred encryption lets it in.
TEST_P(IncomingEncryption, DecidesWhetherTheSeedIsAttached) {
    const EncryptionCase& c = GetParam();
    const fs::path content = m_dir.path() / "seed" / "plain.bin";
    write_random_file(content, 100000, 10);
    LoopbackHttpServer server([this](const HttpRequestRecord& r) { return answer(r); });
    serve("/plain.bin", content);
    const std::string url = server.url("/plain.bin");
    ASSERT_NO_FATAL_FAILURE(make_torrent(content, url));
    auto options = loopback_session_options();
    options.incoming_stream_transform = std::make_shared<const bittorrent::mse::IncomingMseTransform>(c.require);
    auto session = m_engines.start(options);
    ASSERT_TRUE(session);
    swarmkeep::log::Capture capture;
    auto t = add_with_web_seeds(session);
    ASSERT_TRUE(t);
    const std::string refused =
        "web seed " + url + " could not be attached: error checking synthetic peer: incoming stream transform failed";
    if (c.attached) {
        ASSERT_TRUE(wait_until([&] { return finished(t); }, 60s));
        EXPECT_TRUE(read_file(m_dir.path() / "leech" / "plain.bin") == read_file(content));
        EXPECT_FALSE(capture.contains(Level::debug, refused));
    } else {
        ASSERT_TRUE(wait_until([&] { return capture.contains(Level::debug, refused); }, 30s));
        EXPECT_FALSE(capture.contains(Level::debug, "restarting web seed"));
        EXPECT_EQ(server.request_count(), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(Mse, IncomingEncryption,
                         ::testing::Values(EncryptionCase{"required", true, false},
                                           EncryptionCase{"preferred", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(WebSeedEngine, SeedsOfAPausedTorrentAreNotStarted) {
    const fs::path content = m_dir.path() / "seed" / "paused.bin";
    write_random_file(content, 50000, 13);
    LoopbackHttpServer server([this](const HttpRequestRecord& r) { return answer(r); });
    serve("/paused.bin", content);
    const std::string url = server.url("/paused.bin");
    ASSERT_NO_FATAL_FAILURE(make_torrent(content, url));
    auto session = m_engines.start(loopback_session_options());
    ASSERT_TRUE(session);
    ss::AddParams params;
    params.output_folder = (m_dir.path() / "leech").string();
    params.paused = true;
    auto added = swarmkeep::runtime::block_on(m_engines.runtime(),
                                              session->add_torrent(ss::AddTorrentFileBytes{m_torrent}, params));
    ASSERT_TRUE(added && std::holds_alternative<ss::AddedTorrent>(*added));
    const auto& torrent = std::get<ss::AddedTorrent>(*added);
    swarmkeep::log::Capture capture;
    ws::start_web_seeds(session, m_engines.runtime().executor(), torrent.handle, *m_torrent, client(), nullptr,
                        k_timings);
    // The torrent never goes live, so its seeds never try to attach; resuming it
    // starts them afresh.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(capture.contains(Level::debug, "could not be attached"));
    EXPECT_FALSE(capture.contains(Level::debug, "restarting web seed"));
    EXPECT_EQ(server.request_count(), 0U);
}

TEST_F(WebSeedEngine, ASeedForATorrentTheEngineDoesNotHaveEndsAtOnce) {
    auto session = m_engines.start(loopback_session_options());
    ASSERT_TRUE(session);
    LoopbackHttpServer server([this](const HttpRequestRecord& r) { return answer(r); });
    const auto hash = swarmkeep_bencode::Id20::from_hex("00112233445566778899aabbccddeeff00112233").value();
    ws::SeedPeer seed{"http://127.0.0.1:1/none", ws::SeedLayout{{{"x", 0, 10, false}}, 32768, 1}, hash,
                      std::make_shared<const ws::HttpSource>(client(), server.url("/none"), "x", false),
                      ws::seed_address(0)};
    swarmkeep::log::Capture capture;
    swarmkeep::runtime::block_on(m_engines.runtime(), ws::run_web_seed(seed, session, k_timings));
    EXPECT_TRUE(capture.contains(Level::debug,
                                 "web seed http://127.0.0.1:1/none could not be attached: error checking synthetic "
                                 "peer: didn't find a matching torrent 00112233445566778899aabbccddeeff00112233"));
    EXPECT_FALSE(capture.contains(Level::debug, "restarting web seed"));
    EXPECT_EQ(server.request_count(), 0U);
}

}  // namespace
