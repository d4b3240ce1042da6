// The web remote over a running service that restored FW_BENCH_TORRENTS stored
// torrents (1,000 unless set), all seeding and idle:
// - BM_ApiTorrents: GET /api/torrents through the application (router,
//   handler, blocking-pool job, JSON), without the socket and the password check;
// - BM_ApiTorrentsHttp: the same GET over loopback HTTP with Basic credentials,
//   as a page sends it (the Argon2 check of every request included), until the
//   client holds the whole answer;
// - BM_QbtTorrentsInfoHttp: the compatibility API's GET /api/v2/torrents/info
//   over loopback HTTP with the session cookie of one login, until the client
//   holds the whole answer; BM_QbtTorrentsInfo: its rows and JSON alone;
// - BM_EventFrame: one event-stream frame (rows, status, error drain, JSON), which
//   every open stream builds once a second: its time over one second is the share
//   of one core a stream costs.
// Goals: every torrent by /api/torrents over HTTP within 150 ms and by
// /api/v2/torrents/info within 500 ms at 50,000 torrents; a frame of 10,000
// torrents under 5% of one core (50 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "bittorrent/session.hpp"
#include "seeding_service.hpp"
#include "support/app_env.hpp"
#include "support/quiet_service.hpp"
#include "support/server_harness.hpp"
#include "webui/qbt/qbt_api.hpp"
#include "webui/remote/documents.hpp"

namespace {

namespace bs = bittorrent::session;

// One service, one application and one server for every run, started once.
struct Running {
    Running() : count(bench::torrent_count(1000)), service(bench::start_seeding(quiet, count)) {
        config = std::make_shared<const core::Configuration>(quiet.store().config().database());
        app_env.state->session = service;
        app_env.state->config = config;
        app_env.env.blocking_pool = &pool;
        application = webui::app(app_env.env);

        auto in = webui_test::plain_inputs();
        in.session = service;
        in.config = config;
        in.settings.qbittorrent_api = true;
        server = std::make_unique<webui_test::TestServer>(in);
        sid = login(server->port());
    }
    ~Running() {
        server.reset();
        service->save_running_state();
    }

    std::size_t count;
    bittorrent::testing::QuietService quiet;
    std::shared_ptr<bs::Session> service;
    std::shared_ptr<const core::Configuration> config;
    boost::asio::thread_pool pool{4};
    webui_test::AppEnv app_env;
    std::unique_ptr<webui::App> application;
    std::unique_ptr<webui_test::TestServer> server;
    std::string sid;  // the compatibility API's session

    // The session id of one login of the admin account; exits the program when
    // the login is refused.
    static std::string login(std::uint16_t port) {
        const std::string body = "username=admin&password=s3cret-pass";
        webui_test::Client client(port);
        client.send(
            "POST /api/v2/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        const auto answer = client.answer(std::chrono::seconds(10));
        const auto cookie = answer ? answer->header("Set-Cookie") : std::nullopt;
        if (!cookie || !cookie->starts_with("SID=")) {
            std::fprintf(stderr, "the login was refused\n");
            std::exit(1);
        }
        return cookie->substr(4, cookie->find(';') - 4);
    }
};

Running& running() {
    static Running r;
    return r;
}

// One request through the router and the handler, past the authentication layer.
webui::Response respond(const webui::App& application, webui::Request request) {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(
        io,
        [&application, &request]() -> boost::asio::awaitable<webui::Response> {
            co_return co_await application.respond(request);
        },
        boost::asio::use_future);
    io.run();
    return answer.get();
}

void BM_ApiTorrents(benchmark::State& state) {
    Running& r = running();
    for (auto _ : state) {
        auto answer = respond(*r.application, webui_test::request("GET", "/api/torrents"));
        if (answer.status != 200 || answer.body.size() < r.count * 100) {
            state.SkipWithError("the list did not come");
            break;
        }
        benchmark::DoNotOptimize(answer.body.data());
    }
    state.counters["torrents"] = static_cast<double>(r.count);
}

void BM_ApiTorrentsHttp(benchmark::State& state) {
    Running& r = running();
    for (auto _ : state) {
        webui_test::Client client(r.server->port());
        client.send(webui_test::get("/api/torrents"));
        auto answer = client.answer(std::chrono::seconds(60));
        if (!answer || answer->status != 200) {
            state.SkipWithError("the list did not come");
            break;
        }
        benchmark::DoNotOptimize(answer->body.data());
    }
    state.counters["torrents"] = static_cast<double>(r.count);
}

void BM_QbtTorrentsInfoHttp(benchmark::State& state) {
    Running& r = running();
    for (auto _ : state) {
        webui_test::Client client(r.server->port());
        client.send("GET /api/v2/torrents/info HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: SID=" + r.sid + "\r\n\r\n");
        auto answer = client.answer(std::chrono::seconds(60));
        if (!answer || answer->status != 200 || answer->body.size() < r.count * 100) {
            state.SkipWithError("the list did not come");
            break;
        }
        benchmark::DoNotOptimize(answer->body.data());
    }
    state.counters["torrents"] = static_cast<double>(r.count);
}

void BM_QbtTorrentsInfo(benchmark::State& state) {
    Running& r = running();
    for (auto _ : state) {
        auto text = webui::qbt::filter_sort_page(*r.app_env.state, webui::qbt::Params{});
        benchmark::DoNotOptimize(text.data());
    }
}

void BM_EventFrame(benchmark::State& state) {
    Running& r = running();
    for (auto _ : state) {
        auto frame = webui::snapshot(*r.app_env.state);
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["torrents"] = static_cast<double>(r.count);
    // The frame's time as a share of the second between two frames.
    state.counters["core_share_per_stream"] = benchmark::Counter(
        static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// What a frame is made of: the service's summaries, then the rows as JSON.
void BM_ServiceSummaries(benchmark::State& state) {
    Running& r = running();
    for (auto _ : state) {
        auto rows = r.service->torrents(r.service->labels());
        benchmark::DoNotOptimize(rows.data());
    }
}

void BM_FrameRowsJson(benchmark::State& state) {
    Running& r = running();
    const auto rows = webui::torrent_rows(*r.app_env.state);
    for (auto _ : state) {
        std::size_t bytes = 0;
        for (const auto& row : rows) {
            bytes += webui::to_json(row, true).size();
        }
        benchmark::DoNotOptimize(bytes);
    }
}

// Repetitions give the median; each repetition runs about a second.
BENCHMARK(BM_ApiTorrents)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ApiTorrentsHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_QbtTorrentsInfoHttp)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_QbtTorrentsInfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EventFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServiceSummaries)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FrameRowsJson)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
