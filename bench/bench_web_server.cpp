// The web server under load: a real server with its application and a quiet
// torrent service on a private profile, plus two read-only routes for wrk:
// GET /bench/status answers the session status (built on the blocking pool, as
// the remote's status route does) behind Basic authentication, so every request
// pays one Argon2 check; GET /api/torrents/{hash}/files/{index}/stream passes
// on a stream token, so it measures the server without the password check.
// Prints "port=P token=T user=U password=W" and serves until SIGINT or SIGTERM.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bittorrent/session.hpp"
#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/migrations.hpp"
#include "core/profile.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/stream_links.hpp"
#include "webui/remote/documents.hpp"
#include "webui/server/auth.hpp"
#include "webui/server/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace settings = core::settings;
namespace asio = boost::asio;

boost::asio::awaitable<webui::Response> status_route(webui::RequestContext& ctx) {
    const webui::AppState& state = ctx.state();
    auto json = co_await ctx.blocking([&state] {
        const auto rows = webui::torrent_rows(state);
        return webui::to_json(webui::session_status(state, rows.size()));
    });
    if (!json) {
        co_return std::move(json.error());
    }
    co_return webui::json_response(200, std::move(*json));
}

boost::asio::awaitable<webui::Response> stream_route(webui::RequestContext&) {
    co_return webui::text_response(200, std::string(512, 'x'));
}

// A loopback port that was free a moment ago, for the engine's listener.
std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

}  // namespace

int main() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::string pattern = (fs::temp_directory_path() / "fw-bench-web-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    const fs::path folder = pattern;
    auto db = core::database::open(folder);
    if (!db) {
        std::cerr << db.error().chain() << '\n';
        return 1;
    }
    const core::DatabaseHandle handle(std::move(*db));
    if (!core::database::migrate(handle)) {
        return 1;
    }
    auto config = std::make_shared<const core::Configuration>(handle);
    auto profile = std::make_shared<const core::Profile>(folder, std::chrono::system_clock::now(), false);
    settings::libtorrent::enable_dht.set(*config, false);
    settings::libtorrent::enable_lsd.set(*config, false);
    settings::network::strict.set(*config, true);
    settings::libtorrent::proxy_type.set(*config, 1);
    settings::libtorrent::proxy_host.set(*config, "127.0.0.1");
    settings::libtorrent::proxy_port.set(*config, 9);
    settings::default_save_path.set(*config, (folder / "downloads").string());
    const auto rows = core::database::list_listen_interfaces(handle);
    (void)core::database::upsert_listen_interface(handle, rows && !rows->empty() ? rows->front().id : 1, "127.0.0.1",
                                                  free_port());
    auto session = bittorrent::session::Session::start(*profile, handle, *config);
    if (!session) {
        std::cerr << session.error().chain() << '\n';
        return 1;
    }

    const std::string password = "bench-password";
    webui::ServeInputs in;
    in.listen_address = "127.0.0.1:0";
    in.session = *session;
    in.config = config;
    in.profile = profile;
    in.credentials = std::make_shared<webui::auth::Credentials>("admin", *webui::auth::hash_password(password));
    in.settings = webui::WebSettings::load(*config);
    in.extra_routes = [](webui::Router& router) {
        router.add("GET", "/bench/status", &status_route);
        router.add("GET", "/api/torrents/{hash}/files/{index}/stream", &stream_route);
    };
    asio::io_context io(1);
    auto running = webui::serve(io, in);
    if (!running) {
        std::cerr << running.error().chain() << '\n';
        return 1;
    }
    std::thread accept([&io] { io.run(); });
    const auto token = core::stream_links::mint_token(std::string(40, 'a'), 0);
    std::cout << "port=" << running->handle.port() << " token=" << token.value_or("")
              << " user=admin password=" << password << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    running->handle.stop();
    accept.join();
    (*session)->save_running_state();
    fs::remove_all(folder);
    return 0;
}
