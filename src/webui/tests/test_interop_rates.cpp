// Transfer rates and the queue as the web front ends read them, against a real
// download from a rate-limited aria2c seeder on loopback: the web remote's
// torrent list, the compatibility API's torrents/info and transfer/info and the
// service's own rows show one rate, close to the bytes that reached the disk over
// ten seconds, and 0 soon after a pause; and a torrent held back by the download
// limit is "queuedDL", not stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "bittorrent/session.hpp"
#include "core/settings.hpp"
#include "one_peer_tracker.hpp"
#include "support/app_env.hpp"
#include "support/engine_peers.hpp"
#include "support/programs.hpp"
#include "support/qbt_client.hpp"
#include "webui/server/json_read.hpp"

namespace {

using namespace std::chrono_literals;
namespace bs = bittorrent::session;
namespace bt = bittorrent::testing;
namespace fs = std::filesystem;
namespace json = webui::json;
namespace settings = core::settings;

// The number member of the object, as a double; -1 when it is missing.
double number(const json::Value& object, std::string_view member) {
    const auto* v = object.find(member);
    if (v == nullptr || v->kind != json::Value::Kind::number) {
        return -1;
    }
    switch (v->number) {
    case json::Value::Number::unsigned_integer:
        return static_cast<double>(v->u);
    case json::Value::Number::signed_integer:
        return static_cast<double>(v->i);
    case json::Value::Number::real:
        break;
    }
    return v->d;
}

std::string text(const json::Value& object, std::string_view member) {
    const auto* v = object.find(member);
    return v == nullptr ? std::string("<none>") : v->text;
}

class Rates : public testing::Test {
protected:
    Rates()
        : api(true, [](const core::Configuration& c) {
              // Peers on loopback are reached directly.
              settings::libtorrent::proxy_type.set(c, 0);
              settings::network::strict.set(c, false);
          }) {}

    // The compatibility API's row of the torrent; empty when it is not listed.
    json::Value info_row(const std::string& hash) {
        auto rows = json::parse(api.get("/torrents/info", {{"hashes", hash}}).body);
        return rows && !rows->items.empty() ? rows->items.front() : json::Value{};
    }
    // The web remote's row of the torrent.
    json::Value remote_row(const std::string& hash) {
        const auto a = webui_test::http(api.port(), "GET", "/api/torrents",
                                        {{"Authorization", webui_test::basic("admin", "s3cret-pass")}});
        auto rows = json::parse(a.body);
        if (rows) {
            const auto* list = rows->kind == json::Value::Kind::array ? &*rows : rows->find("torrents");
            for (const auto& row : list ? list->items : std::vector<json::Value>{}) {
                if (text(row, "info_hash") == hash) {
                    return row;
                }
            }
        }
        return {};
    }

    webui_test::QbtServer api;
};

TEST_F(Rates, EveryFrontEndShowsTheRateOfTheBytesOnDiskAndZeroOncePaused) {
    if (!bt::have_program("aria2c")) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    const fs::path root = api.service.folder();
    const fs::path seed = root / "seed";
    const std::uint16_t seeder_port = bt::free_tcp_port();
    tracker_test::OnePeerTracker tracker(seeder_port);
    // 10 MiB at 300 KiB/s: over half a minute, so that a ten-second span fits
    // well after the start.
    const auto made =
        webui_test::make_torrent(seed, "limited.bin", {{"limited.bin", 10 * 1024 * 1024}}, 5, tracker.url());
    const fs::path torrent = root / "limited.torrent";
    std::ofstream(torrent, std::ios::binary) << made.bytes;
    auto argv = bt::aria2_args(seed, seeder_port);
    argv.insert(argv.end(), {"--max-upload-limit=300K", "--seed-ratio=0", "--check-integrity=true", torrent.string()});
    bt::Child aria2;
    ASSERT_TRUE(aria2.start(argv, root / "aria2c.log"));
    ASSERT_TRUE(bt::wait_until([&] { return bt::accepts_connections(seeder_port); }, 60s))
        << bt::read_text(root / "aria2c.log");

    ASSERT_FALSE(api.login().empty());
    ASSERT_EQ(api.upload("/torrents/add", {}, {{"torrents", "limited.torrent", made.bytes}}).body, "Ok.");
    const auto session = api.service.session();
    // Under way, and long enough that the rate's window holds only the transfer.
    ASSERT_TRUE(bt::wait_until(
        [&] {
            const auto row = session->torrent(made.info_hash);
            return row && row->state == bs::TorrentStatus::Downloading && row->downloaded >= 512 * 1024;
        },
        60s))
        << bt::read_text(root / "aria2c.log");
    std::this_thread::sleep_for(6s);

    struct Look {
        std::chrono::steady_clock::time_point at;
        double downloaded = 0;  // verified bytes on disk, as torrents/info gives them
        double dlspeed = 0;     // torrents/info
        double session_rate = 0;
        double remote_rate = 0;  // the web remote's list
        double service_rate = 0;
        double dl_info_speed = 0;  // transfer/info
    };
    const auto look = [&] {
        Look l;
        const auto row = info_row(made.info_hash);
        l.at = std::chrono::steady_clock::now();
        l.downloaded = number(row, "downloaded");
        l.dlspeed = number(row, "dlspeed");
        l.remote_rate = number(remote_row(made.info_hash), "download_rate");
        const auto summary = session->torrent(made.info_hash);
        l.service_rate = summary ? static_cast<double>(summary->download_rate) : -1;
        l.session_rate = static_cast<double>(session->engine_stats().rates.download);
        l.dl_info_speed = number(*json::parse(api.get("/transfer/info").body), "dl_info_speed");
        return l;
    };
    std::vector<Look> looks{look()};
    while (looks.back().at - looks.front().at < 11s) {
        std::this_thread::sleep_for(250ms);
        looks.push_back(look());
    }
    // The verified total moves in steps (pieces are checked and counted in
    // batches): the span runs from the first step seen to the last, each taken at
    // the first look that shows it.
    std::vector<const Look*> steps;
    for (std::size_t i = 1; i < looks.size(); ++i) {
        if (looks[i].downloaded != looks[i - 1].downloaded) {
            steps.push_back(&looks[i]);
        }
    }
    ASSERT_GE(steps.size(), 2U) << "the download was not under way";
    const double seconds = std::chrono::duration<double>(steps.back()->at - steps.front()->at).count();
    ASSERT_GE(seconds, 8.0) << "the download did not move steadily";
    const double on_disk = (steps.back()->downloaded - steps.front()->downloaded) / seconds;
    ASSERT_GT(on_disk, 100.0 * 1024) << "the download was not under way";
    // Over the span each front end's figure, averaged, is within 15 % of what
    // reached the disk: one figure, from the engine's byte counters, whichever
    // front end shows it. (A single figure covers the last five seconds, and the
    // seeder's supply moves by more than that from one second to the next under
    // load: a stall of one second takes a fifth off the five-second figure.)
    const auto mean = [&](double Look::*member) {
        double sum = 0;
        for (const auto& l : looks) {
            EXPECT_GT(l.*member, 0) << "no rate while bytes arrive";
            sum += l.*member;
        }
        return sum / static_cast<double>(looks.size());
    };
    for (const auto& [name, member] :
         {std::pair{"torrents/info dlspeed", &Look::dlspeed}, std::pair{"web remote", &Look::remote_rate},
          std::pair{"service row", &Look::service_rate}, std::pair{"session", &Look::session_rate},
          std::pair{"transfer/info dl_info_speed", &Look::dl_info_speed}}) {
        const double shown = mean(member);
        EXPECT_GT(shown, on_disk * 0.85) << name;
        EXPECT_LT(shown, on_disk * 1.15) << name;
    }
    ASSERT_GT(looks.back().downloaded, 0) << "still downloading at the end of the span";
    ASSERT_LT(looks.back().downloaded, 10.0 * 1024 * 1024) << "finished within the span";

    // Paused: every figure is 0 within 2 s.
    const auto paused_at = std::chrono::steady_clock::now();
    ASSERT_EQ(api.post("/torrents/stop", {{"hashes", made.info_hash}}).status, 200);
    ASSERT_TRUE(bt::wait_until(
        [&] {
            const auto l = look();
            return l.dlspeed == 0 && l.remote_rate == 0 && l.service_rate == 0 && l.session_rate == 0 &&
                   l.dl_info_speed == 0;
        },
        10s));
    EXPECT_LT(std::chrono::steady_clock::now() - paused_at, 2s);
    EXPECT_EQ(text(info_row(made.info_hash), "state"), "stoppedDL");
}

// Magnets added to start beyond the download limit wait for their slot: the
// compatibility API calls that "queuedDL", not "stoppedDL", and the web remote
// "downloading_queued" without the paused flag.
TEST_F(Rates, AHeldBackMagnetIsQueuedDownloadNotStopped) {
    settings::libtorrent::active_downloads.set(*api.service.config, 1);
    ASSERT_FALSE(api.login().empty());
    const std::string first(40, 'a');
    const std::string second(40, 'b');
    for (const auto& hash : {first, second}) {
        // A tracker that never answers: the link stays resolving.
        ASSERT_EQ(
            api.post("/torrents/add", {{"urls", "magnet:?xt=urn:btih:" + hash + "&tr=http://127.0.0.1:1/a"}}).body,
            "Ok.");
        ASSERT_TRUE(bt::wait_until([&] { return api.service.session()->contains(hash); }, 30s));
    }
    // What the run loop does every second.
    bs::enforce_configured_queue_limits(*api.service.session(), *api.service.config);
    EXPECT_EQ(text(info_row(first), "state"), "metaDL");
    EXPECT_EQ(text(info_row(second), "state"), "queuedDL");
    const auto remote = remote_row(second);
    EXPECT_EQ(text(remote, "state"), "downloading_queued");
    ASSERT_TRUE(remote.find("paused"));
    EXPECT_FALSE(remote.find("paused")->boolean);
    // Stopped by hand: stopped it is, also once the slot frees.
    ASSERT_EQ(api.post("/torrents/stop", {{"hashes", second}}).status, 200);
    EXPECT_EQ(text(info_row(second), "state"), "stoppedDL");
    ASSERT_EQ(api.post("/torrents/delete", {{"hashes", first}, {"deleteFiles", "false"}}).status, 200);
    bs::enforce_configured_queue_limits(*api.service.session(), *api.service.config);
    EXPECT_EQ(text(info_row(second), "state"), "stoppedDL");
}

}  // namespace
