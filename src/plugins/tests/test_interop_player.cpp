// The built-in player plugin on the real host and service: Play on a file that is
// still downloading starts the chosen program (the recorder) with the file's
// stream URL, and the bytes read through that URL, while the download goes on
// from an aria2c seeder, are the file's. A small stand-in serves the web
// remote's stream route: it accepts only the tokens the plugin was given.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bittorrent/session.hpp"
#include "core/settings.hpp"
#include "core/stream_links.hpp"
#include "loopback_servers.hpp"
#include "one_peer_tracker.hpp"
#include "support/engine_peers.hpp"
#include "support/host_fixture.hpp"
#include "support/programs.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;
namespace links = core::stream_links;
using swarmkeep::log::Level;
using swarmkeep_http::testing::HttpReply;
using swarmkeep_http::testing::HttpRequestRecord;
using namespace std::chrono_literals;

// Path of the program the tests start in place of a real player, fixed when the test is built. It
// serves both as the custom program and as the path typed for a named player.
const std::string k_recorder = FW_RECORDER;

// The body of a GET on 127.0.0.1, or none when the answer is not 200.
std::optional<std::string> http_get(std::uint16_t port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection gives none, just as a refusal by the server does.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // The loop below reads until the peer closes, so the request has to ask for that: on a
    // connection kept open the last recv would wait for bytes that never come.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[65536];
    while (true) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is the peer's close and a negative value an error; both end the reading. A body cut
        // short is still returned, so the caller has to compare its size.
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200") || head_end == std::string::npos) {
        return std::nullopt;
    }
    // Skips the four bytes of the blank line; what follows is returned as received, with no length
    // header read and no transfer coding undone.
    return answer.substr(head_end + 4);
}

// The web remote's stream route as far as a player needs it: a token the store
// holds for exactly this hash and file, then the whole file from the service.
class StreamRoute {
public:
    explicit StreamRoute(std::shared_ptr<bs::Session> service)
        : m_service(std::move(service)), m_server([this](const HttpRequestRecord& r) { return answer(r); }) {
        // The plugin reaches its token store through this installation, so the tokens it creates
        // land in the same object that answer() looks them up in.
        links::install_store(m_store);
    }
    ~StreamRoute() { links::clear_store(); }
    StreamRoute(const StreamRoute&) = delete;
    StreamRoute& operator=(const StreamRoute&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_server.port(); }

private:
    HttpReply answer(const HttpRequestRecord& request) {
        // /api/torrents/{hash}/files/{index}/stream?token={token}
        const std::string prefix = "/api/torrents/";
        const auto& t = request.target;
        const auto files = t.find("/files/");
        const auto stream = t.find("/stream?token=");
        if (!t.starts_with(prefix) || files == std::string::npos || stream == std::string::npos) {
            return HttpReply::with(404, "");
        }
        // With "/api/torrents/ab/files/3/stream?token=xy" the prefix is 14 long, files is 16 and
        // stream is 24: the hash is the 2 characters from 14, the index the 24 - 16 - 7 = 1
        // character from 23, and the token everything from 24 + 14 = 38.
        const std::string hash = t.substr(prefix.size(), files - prefix.size());
        const std::uint64_t index = std::stoull(t.substr(files + 7, stream - files - 7));
        const std::string token = t.substr(stream + 14);
        {
            // Held for the lookup alone. The read further down can last as long as the download,
            // and the store must stay usable for others meanwhile.
            const std::lock_guard lock(m_store->mutex);
            const auto it = m_store->tokens.find(token);
            // Knowing a token is not enough: one created for file 0 gets 403 when the request
            // names file 1 of the same torrent.
            if (it == m_store->tokens.end() || it->second.target != links::StreamTarget{hash, index}) {
                return HttpReply::with(403, "");
            }
        }
        auto file = m_service->open_file_stream(hash, index, std::nullopt);
        if (!file) {
            return HttpReply::with(404, "");
        }
        auto read_all = [](bs::StreamedFile& f) -> boost::asio::awaitable<std::string> {
            std::string got;
            while (auto chunk = co_await f.chunks.next()) {
                // An error in the middle drops what was read and gives an empty body under a 200
                // answer, which the test then sees as a wrong size.
                if (chunk->error) {
                    co_return std::string();
                }
                got.append(reinterpret_cast<const char*>(chunk->bytes.data()), chunk->bytes.size());
            }
            co_return got;
        };
        // Blocks the handler until the last chunk has arrived, so the client gets its answer only
        // once the whole file could be read. The blocking also keeps the file alive for the
        // coroutine, which holds it by reference.
        return HttpReply::ok(swarmkeep::runtime::block_on(m_service->runtime(), read_all(*file)));
    }

    std::shared_ptr<bs::Session> m_service;
    std::shared_ptr<links::TokenStore> m_store = std::make_shared<links::TokenStore>();
    // Declared last because its handler uses the service and the store: members are built in this
    // order and destroyed in reverse, so both exist for as long as the server does.
    swarmkeep_http::testing::LoopbackHttpServer m_server;
};

class Player : public plugins_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so the failure has
        // to be checked before its members are used.
        if (HasFatalFailure()) {
            return;
        }
        // Put in this process's environment before any player is started, so that the recorder
        // inherits the path it writes its arguments to.
        setenv("FW_RECORD_TO", record().c_str(), 1);
        notifier = plugins_test::RecordingNotifier::install();
        route = std::make_unique<StreamRoute>(service);
        namespace web = core::settings::webui;
        web::enabled.set(config(), true);
        web::tls_mode.set(config(), "off");
        // The route has to be listening by now, since its port becomes the web interface's port
        // and thereby part of the URLs the plugin builds.
        web::port.set(config(), route->port());
        install_builtin("player");
        switch_plugins(true);
        ASSERT_TRUE(wait_line("player plugin ready, using system"));
    }
    void TearDown() override {
        HostTest::TearDown();
        // Removed after the base fixture is done, so the token store stays installed and the port
        // keeps answering during the base teardown.
        route.reset();
    }
    [[nodiscard]] fs::path record() const { return fixture.store.folder() / "player-args"; }
    // Saves the settings form as a user would.
    void choose(const std::string& player, const std::string& program, const std::string& args) {
        // Queued means only that the event was accepted. The status line shows that the plugin has
        // taken the choice over, and without that wait a following play could be judged too early.
        ASSERT_EQ(
            plugins::ui_hook_event(
                false,
                plugins::ui_event::Form{
                    "player", "settings", {{"player", player}, {"custom_program", program}, {"custom_args", args}}}),
            plugins::EventOutcome::queued);
        ASSERT_TRUE(wait_state("player",
                               [&](const plugins::PluginUiState& s) { return s.status == "Playing with " + player; }));
    }
    // Returns as soon as the event is queued; the outcome shows up later, either in the recorder's
    // file or as a notification.
    void play(const std::string& hash, std::uint64_t index, const std::string& name) {
        ASSERT_EQ(plugins::ui_hook_event(false, plugins::ui_event::FileMenu{"player", "play", hash, index, name}),
                  plugins::EventOutcome::queued);
    }

    std::shared_ptr<plugins_test::RecordingNotifier> notifier;
    std::unique_ptr<StreamRoute> route;
};

TEST_F(Player, PlaysAFileStillDownloadingThroughItsStreamUrl) {
    if (!bittorrent::testing::have_program("aria2c") || !bittorrent::testing::have_program("mktorrent")) {
        GTEST_SKIP() << "aria2c or mktorrent is not installed";
    }
    const fs::path seed = fixture.store.folder() / "seed";
    const std::uint16_t seeder_port = bittorrent::testing::free_tcp_port();
    tracker_test::OnePeerTracker tracker(seeder_port);
    const auto made = plugins_test::make_torrent(seed, "Movie.MKV", 2'000'000, tracker.url(), 23);
    ASSERT_FALSE(made.hash.empty());
    // Nobody seeds yet: the file has not a byte when Play is chosen.
    ASSERT_TRUE(service->add_torrent(bs::TorrentFile{made.bytes}, bs::AddTorrentOptions{}));
    ASSERT_TRUE(plugins_test::eventually([&] { return service->files(made.hash).size() == 1; }, 30s));
    // While the files are checked the progress is that of the check: the torrent's
    // own comes once the check is over.
    ASSERT_TRUE(plugins_test::eventually(
        [&] {
            const auto row = service->torrent(made.hash);
            return row && row->state != bs::TorrentStatus::CheckingFiles;
        },
        30s));

    // The plugin puts the stream URL in place of {url}, which makes it the second recorded
    // argument.
    choose("Custom", k_recorder, "--fullscreen {url}");
    play(made.hash, 0, "Movie.MKV");
    const auto args = plugins_test::recorded_arguments(record(), 30s);
    ASSERT_TRUE(args) << testing::PrintToString(lines());
    ASSERT_EQ(args->size(), 2u);
    EXPECT_EQ((*args)[0], "--fullscreen");
    const std::string& url = (*args)[1];
    const std::string prefix =
        "http://127.0.0.1:" + std::to_string(route->port()) + "/api/torrents/" + made.hash + "/files/0/stream?token=";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const std::string token = url.substr(prefix.size());
    EXPECT_EQ(token.size(), 64u);
    const auto row = service->torrent(made.hash);
    ASSERT_TRUE(row);
    // Read after the launch, with no seeder started yet: the player was not held back until the
    // file was complete.
    EXPECT_LT(row->progress, 1.0F);

    // The launch is logged with the token hidden, and the token is nowhere in the log.
    EXPECT_TRUE(
        capture.contains(Level::info, "player runs " + k_recorder + " with [\"--fullscreen\", \"" + prefix + "***\"]"));
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
    }

    // The player reads while the download goes on.
    bittorrent::testing::Child aria2;
    auto argv = bittorrent::testing::aria2_args(seed, seeder_port);
    // aria2c checks the data already in the seed folder and so has the whole file to offer; a seed
    // ratio of 0 keeps it seeding however much it has uploaded.
    argv.insert(argv.end(), {"--seed-ratio=0", "--check-integrity=true", made.torrent.string()});
    ASSERT_TRUE(aria2.start(argv, fixture.store.folder() / "aria2c.log"));
    // Cuts scheme, host and port off the URL, since http_get takes the request target alone.
    const auto body = http_get(route->port(), url.substr(url.find("/api/")));
    ASSERT_TRUE(body) << bittorrent::testing::read_text(fixture.store.folder() / "aria2c.log");
    const auto expected = bittorrent::testing::read_file(made.data);
    // The sizes are compared first, so memcmp never reads past a shorter body.
    EXPECT_TRUE(body->size() == expected.size() && std::memcmp(body->data(), expected.data(), expected.size()) == 0)
        << "the streamed bytes differ from the file (" << body->size() << " bytes)";
    // Another file's index with the same token is refused.
    EXPECT_FALSE(http_get(route->port(), "/api/torrents/" + made.hash + "/files/1/stream?token=" + token));
}

// A path typed while the choice moves from VLC to mpv belongs to mpv, and a named
// player is tried at that path first.
TEST_F(Player, ANamedPlayerStartsFromThePathGivenWithIt) {
    choose("VLC", "", "");
    ASSERT_EQ(plugins::ui_hook_event(false, plugins::ui_event::Configure{"player"}), plugins::EventOutcome::queued);
    // Waits until the form is drawn for VLC, so that the next event really is a change of player
    // made on a form that still asks for VLC's path.
    ASSERT_TRUE(wait_state("player", [](const plugins::PluginUiState& s) {
        return s.form_id == "settings" && s.fields.size() == 4 && s.fields[1].label == "Where VLC is installed";
    }));
    ASSERT_EQ(plugins::ui_hook_event(
                  false,
                  plugins::ui_event::Form{
                      "player",
                      "settings",
                      {{"player", "mpv"}, {"player_path", k_recorder}, {"custom_program", ""}, {"custom_args", ""}}}),
              plugins::EventOutcome::queued);
    ASSERT_TRUE(wait_state("player", [](const plugins::PluginUiState& s) { return s.status == "Playing with mpv"; }));
    // No torrent with this hash was added. The player is started all the same, and the recorder
    // only notes the URL without fetching it.
    const std::string hash(40, 'b');
    play(hash, 3, "episode.webm");
    const auto args = plugins_test::recorded_arguments(record(), 30s);
    ASSERT_TRUE(args) << testing::PrintToString(lines());
    ASSERT_EQ(args->size(), 1u);
    EXPECT_TRUE((*args)[0].starts_with("http://127.0.0.1:" + std::to_string(route->port()) + "/api/torrents/" + hash +
                                       "/files/3/stream?token="))
        << (*args)[0];
    EXPECT_TRUE(notifier->shown().empty());
}

TEST_F(Player, SaysWhyNothingPlays) {
    const std::string hash(40, 'a');
    choose("Custom", k_recorder, "");
    // The recorder is a working choice here, so it is the file's name that makes the plugin
    // refuse.
    play(hash, 0, "subtitles.srt");
    ASSERT_TRUE(plugins_test::eventually([&] { return notifier->shown().size() == 1; }));
    EXPECT_EQ(notifier->shown().back(),
              (std::pair<std::string, std::string>{"Player", "Nothing here can play subtitles.srt"}));

    // The name is now a playable one, which leaves the switched-off web interface as the reason
    // for the refusal.
    core::settings::webui::enabled.set(config(), false);
    play(hash, 0, "film.mp4");
    ASSERT_TRUE(plugins_test::eventually([&] { return notifier->shown().size() == 2; }));
    EXPECT_EQ(notifier->shown().back().second,
              "Turn the web interface on in Preferences - it is what serves the stream.");

    // A named player whose candidates all fail offers its path field.
    core::settings::webui::enabled.set(config(), true);
    choose("VLC", "", "");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string path = std::getenv("PATH");
    // Hides a VLC that may be installed on the machine, so that looking it up by name fails.
    setenv("PATH", fixture.store.folder().c_str(), 1);
    play(hash, 0, "film.mp4");
    const bool told = plugins_test::eventually([&] { return notifier->shown().size() == 3; });
    // PATH belongs to the whole process, so it is put back before the assertion, which would leave
    // the test on failure.
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(told);
    EXPECT_EQ(notifier->shown().back().second, "VLC would not start. Point Ferrowisp at it below, or install it.");
    EXPECT_TRUE(wait_state("player", [](const plugins::PluginUiState& s) {
        return s.form_id == "settings" && s.fields.size() == 4 && s.fields[1].id == "player_path" &&
               s.fields[1].label == "Where VLC is installed";
    }));
    // The recorder creates this file when it runs, so its absence shows that none of the three
    // attempts started it.
    EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
