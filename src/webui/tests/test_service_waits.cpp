// The web server while the torrent service waits for its engine: adds that land
// after their answer said they failed, removals while the queue holds hundreds
// of torrents back, an add of more torrents than one request takes, and a stop
// while handlers wait for a stalled engine. The engine is stalled the way a slow
// disk stalls it: adds held on every thread of its blocking pool.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "bittorrent/session.hpp"
#include "core/settings.hpp"
#include "support/engine_fixture.hpp"
#include "support/held_adds.hpp"
#include "support/qbt_client.hpp"
#include "swarmkeep/base/log.hpp"
#include "webui/server/detail/base64.hpp"

namespace {

using namespace std::chrono_literals;
using bittorrent::testing::HeldAddRecords;
using fw_test::wait_until;
using webui_test::Answer;
using webui_test::Client;
namespace bs = bittorrent::session;
namespace fs = std::filesystem;
namespace log = swarmkeep::log;

// One request on a connection of its own, waiting at most `bound` for the answer.
std::optional<Answer> ask(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers, const std::string& body,
                          std::chrono::milliseconds bound) {
    Client client(port);
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!client.send(request)) {
        return std::nullopt;
    }
    return client.answer(bound);
}

std::map<std::string, std::string> admin() { return {{"Authorization", webui_test::basic("admin", "s3cret-pass")}}; }

// A valid single-file .torrent of its own name, made in memory: no data behind it.
std::string tiny_torrent(std::size_t n) {
    const std::string name = "tiny-" + std::to_string(n);
    return "d4:infod6:lengthi1e4:name" + std::to_string(name.size()) + ":" + name +
           "12:piece lengthi16384e6:pieces20:" + std::string(20, 'p') + "ee";
}

// Torrents over files written into `folder` (one small file each).
std::vector<webui_test::MadeTorrent> made_torrents(const fs::path& folder, std::size_t count, std::uint64_t seed) {
    std::vector<webui_test::MadeTorrent> out;
    for (std::size_t n = 0; n < count; ++n) {
        out.push_back(
            webui_test::make_torrent(folder, "t" + std::to_string(n), {{"t" + std::to_string(n), 1000}}, seed + n));
    }
    return out;
}

// A server that tells an add it failed once 200 ms have passed, with the log
// captured and a folder for the torrents' data.
struct BoundServer {
    static webui::ServerTuning tuning() {
        webui::ServerTuning t;
        t.add_store_bound = 200ms;
        return t;
    }
    webui_test::QbtServer s{true, {}, tuning()};
    const log::Capture capture;
    const fs::path folder = s.service.folder() / "data";
    BoundServer() { fs::create_directories(folder); }
};

// Adds that land after their answer said they failed are taken back by tasks
// of their own: six at once leave every thread free, and the next request is
// answered at once.
TEST(ServiceWaits, SixLateLandingsLeaveTheServerAnswering) {
    BoundServer bound;
    auto& s = bound.s;
    const auto& capture = bound.capture;
    ASSERT_FALSE(s.login().empty());
    const auto torrents = made_torrents(bound.folder, 6, 100);
    HeldAddRecords hold(*s.service.session());

    std::vector<std::future<std::optional<Answer>>> adds;
    for (const auto& t : torrents) {
        adds.push_back(std::async(std::launch::async, [&s, t] {
            auto [body, type] = webui_test::multipart({{"paused", "true"}}, {{"torrents", "t.torrent", t.bytes}});
            return ask(s.port(), "POST", "/api/v2/torrents/add", {{"Content-Type", type}, {"Cookie", "SID=" + s.sid}},
                       body, 60s);
        }));
    }
    // Every thread of the engine's pool holds an add now, and each add is told
    // it failed once its bound has passed.
    ASSERT_TRUE(wait_until([&] { return hold.held() >= 4; }));
    (void)wait_until(
        [&] {
            return std::ranges::all_of(adds, [](auto& add) { return add.wait_for(0s) == std::future_status::ready; });
        },
        10s);
    hold.release();
    for (auto& add : adds) {
        const auto answer = add.get();
        ASSERT_TRUE(answer) << "an add got no answer";
        EXPECT_EQ(answer->body, "Fails.");
    }
    for (const auto& t : torrents) {
        ASSERT_TRUE(wait_until([&] {
            return capture.contains(log::Level::warn,
                                    t.info_hash + " was stored after its add had failed; removing it");
        })) << t.info_hash
            << " did not land";
    }

    const auto listed = ask(s.port(), "GET", "/api/v2/torrents/info", {{"Cookie", "SID=" + s.sid}}, "", 1s);
    ASSERT_TRUE(listed) << "no answer within a second of the landings";
    EXPECT_EQ(listed->status, 200);
    for (const auto& t : torrents) {
        EXPECT_TRUE(wait_until([&] { return !s.service.session()->contains(t.info_hash); }))
            << t.info_hash << " was not taken back";
    }
}

// A client told its add failed (the store held past the bound) tries again
// with the torrent's magnet link, which the service answers at once, before
// the first add lands: what the retry's answer says is what the client keeps
// once the first add has landed.
struct RetryCase {
    const char* name;
    bool refuse_tags;  // the retry's tag fails on a database error
    unsigned status;
    std::string body;
    bool kept;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetriedLateAdds : public testing::TestWithParam<RetryCase> {};

TEST_P(RetriedLateAdds, EndAsTheRetrysAnswerSays) {
    const auto& c = GetParam();
    BoundServer bound;
    auto& s = bound.s;
    const auto& capture = bound.capture;
    ASSERT_FALSE(s.login().empty());
    const auto torrent = made_torrents(bound.folder, 1, 300).front();
    HeldAddRecords hold(*s.service.session());

    const auto first = s.upload("/torrents/add", {{"paused", "true"}, {"tags", "retried"}},
                                {{"torrents", "t.torrent", torrent.bytes}});
    ASSERT_EQ(first.body, "Fails.");
    ASSERT_TRUE(hold.holding());
    if (c.refuse_tags) {
        ASSERT_TRUE(core::database::access(s.service.config->database(), [](core::sqlite::Connection& db) {
            return db.exec(
                "create trigger refuse_tags before insert on torrent_tag begin select raise(abort, 'disk full'); "
                "end");
        }));
    }
    std::vector<std::pair<std::string, std::string>> retry{{"urls", "magnet:?xt=urn:btih:" + torrent.info_hash}};
    if (c.refuse_tags) {
        retry.emplace_back("tags", "retried");
    }
    const auto again = s.post("/torrents/add", retry);
    EXPECT_EQ(again.status, c.status);
    EXPECT_EQ(again.body, c.body);

    hold.release();
    ASSERT_TRUE(wait_until([&] {
        return capture.contains(log::Level::warn, torrent.info_hash + " was stored after its add had failed") ||
               capture.contains(log::Level::info, torrent.info_hash + " was stored after its add had failed");
    })) << "the first add did not land";
    if (c.kept) {
        EXPECT_TRUE(capture.contains(log::Level::info, "kept, as a later add of it was"));
        EXPECT_TRUE(s.service.session()->contains(torrent.info_hash)) << "an acknowledged add was taken back";
    } else {
        EXPECT_TRUE(wait_until([&] { return !s.service.session()->contains(torrent.info_hash); }))
            << "a torrent whose adds were both answered as failed is kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RetriedLateAdds,
                         testing::Values(RetryCase{"retry_added", false, 200, "Ok.", true},
                                         RetryCase{"retry_failed_on_the_database", true, 500,
                                                   "Could not store the change", false}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// A compatibility add of three torrents with a tag whose last store is held
// until the answer has gone: "Ok." would have to keep all three with the tag
// once the last lands, "Fails." keeps none of them.
TEST(ServiceWaits, ABatchWhoseLastStoreIsLateIsKeptWholeOrNotAtAll) {
    webui::ServerTuning tuning;
    // Long enough for the first two to be stored on a loaded machine.
    tuning.add_store_bound = 5s;
    webui_test::QbtServer s{true, {}, tuning};
    const log::Capture capture;
    const fs::path folder = s.service.folder() / "data";
    fs::create_directories(folder);
    ASSERT_FALSE(s.login().empty());
    const auto torrents = made_torrents(folder, 3, 700);
    HeldAddRecords hold(*s.service.session(), torrents[2].info_hash);
    std::vector<webui_test::Upload> parts;
    for (std::size_t n = 0; n < torrents.size(); ++n) {
        parts.push_back({"torrents", "t" + std::to_string(n) + ".torrent", torrents[n].bytes});
    }
    const auto answer = s.upload("/torrents/add", {{"paused", "true"}, {"tags", "X"}}, parts);
    ASSERT_EQ(answer.status, 200);
    hold.release();
    ASSERT_TRUE(wait_until(
        [&] {
            return capture.contains(log::Level::warn, torrents[2].info_hash + " was stored after its add had failed");
        },
        30s))
        << "the held store did not land";
    const auto session = s.service.session();
    if (answer.body == "Ok.") {
        for (const auto& t : torrents) {
            ASSERT_TRUE(wait_until([&] {
                return s.get("/torrents/info", {{"hashes", t.info_hash}}).body.find(R"("tags":"X")") !=
                       std::string::npos;
            })) << t.info_hash
                << " is not kept with its tag after \"Ok.\"";
            EXPECT_TRUE(session->contains(t.info_hash));
        }
        return;
    }
    EXPECT_EQ(answer.body, "Fails.");
    for (const auto& t : torrents) {
        EXPECT_TRUE(wait_until([&] { return !session->contains(t.info_hash); }))
            << t.info_hash << " is kept after \"Fails.\"";
    }
}

// The web remote's add of three torrents whose last store is held past the
// bound: the 503 names the late one and says which of the batch were added, and
// those are what the client keeps.
TEST(ServiceWaits, ARemoteBatchWithALateStoreSaysWhichWereAdded) {
    webui::ServerTuning tuning;
    tuning.add_store_bound = 5s;
    webui_test::QbtServer s{true, {}, tuning};
    const log::Capture capture;
    const fs::path folder = s.service.folder() / "data";
    fs::create_directories(folder);
    const auto torrents = made_torrents(folder, 3, 800);
    HeldAddRecords hold(*s.service.session(), torrents[2].info_hash);
    std::string body = "[";
    for (const auto& t : torrents) {
        body += (body.size() == 1 ? "" : ",") + std::string(R"({"torrent_file":")") +
                webui::detail::encode_base64(t.bytes) + R"(","start":false})";
    }
    body += "]";
    auto headers = admin();
    headers.emplace("Content-Type", "application/json");
    const auto answer = ask(s.port(), "POST", "/api/torrents", headers, body, 60s);
    hold.release();
    ASSERT_TRUE(answer) << "the add got no answer";
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body,
              "torrent 3: the torrent was not stored within 5 seconds and is not added; try again (added: 1-2; not "
              "added: 3)");
    ASSERT_TRUE(wait_until(
        [&] {
            return capture.contains(log::Level::warn, torrents[2].info_hash + " was stored after its add had failed");
        },
        30s))
        << "the held store did not land";
    const auto session = s.service.session();
    EXPECT_TRUE(wait_until([&] { return !session->contains(torrents[2].info_hash); })) << "the late one is kept";
    EXPECT_TRUE(session->contains(torrents[0].info_hash));
    EXPECT_TRUE(session->contains(torrents[1].info_hash));
}

// Eight removals at once while the queue holds back nearly all of 500 torrents
// (and resumes the next ones as slots free up): each is done and answered, and
// the server goes on answering.
TEST(ServiceWaits, EightParallelRemovalsWithFiveHundredQueuedAllEnd) {
    webui_test::QbtServer s(
        true, [](const core::Configuration& c) { core::settings::libtorrent::active_downloads.set(c, 3); });
    const auto session = s.service.session();
    const fs::path made = s.service.folder() / "made";
    const fs::path empty = s.service.folder() / "empty";
    fs::create_directories(made);
    fs::create_directories(empty);
    const auto torrents = made_torrents(made, 500, 1000);
    for (const auto& t : torrents) {
        bs::AddTorrentOptions options;
        options.save_path = empty.string();
        bs::TorrentFile file;
        file.bytes.resize(t.bytes.size());
        std::memcpy(file.bytes.data(), t.bytes.data(), t.bytes.size());
        ASSERT_TRUE(session->add_torrent(std::move(file), options));
    }
    ASSERT_TRUE(wait_until([&] { return session->torrents(session->labels()).size() == torrents.size(); }, 120s));

    // The headless run's queue pass, once a tenth of a second.
    std::atomic<bool> stop{false};
    std::thread queue([&] {
        while (!stop) {
            bs::enforce_configured_queue_limits(*session, *s.service.config);
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto queued = [&] {
        std::size_t n = 0;
        for (const auto& row : session->torrents(session->labels())) {
            n += row.state == bs::TorrentStatus::DownloadingQueued ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return queued() == torrents.size() - 3; }, 60s)) << queued() << " queued";

    std::vector<std::future<std::optional<Answer>>> removals;
    for (std::size_t n = 0; n < 8; ++n) {
        // The first torrents run, the others wait for their slot.
        removals.push_back(std::async(std::launch::async, [&s, hash = torrents[n * 60].info_hash] {
            return ask(s.port(), "DELETE", "/api/torrents/" + hash, admin(), "", 60s);
        }));
    }
    for (auto& removal : removals) {
        const auto answer = removal.get();
        ASSERT_TRUE(answer) << "a removal got no answer";
        EXPECT_EQ(answer->status, 204) << answer->body;
    }
    for (std::size_t n = 0; n < 8; ++n) {
        EXPECT_FALSE(session->contains(torrents[n * 60].info_hash)) << "removal " << n << " answered, not done";
    }
    const auto status = ask(s.port(), "GET", "/api/session", admin(), "", 10s);
    stop = true;
    queue.join();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
}

// An add of either API with `parts` torrents under a limit of `limit` per
// request: refused before any is read above it, taken whole up to it, and the
// server answers other clients all the while.
struct BatchCase {
    const char* name;
    bool compatible;  // the compatibility API, else the web remote's own
    std::size_t limit;
    std::size_t parts;
    unsigned status;
    std::string body;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class BatchAdds : public testing::TestWithParam<BatchCase> {};

TEST_P(BatchAdds, AreAnsweredAndTheServerAnswersMeanwhile) {
    const auto& c = GetParam();
    webui::ServerTuning tuning;
    tuning.add_batch_limit = c.limit;
    webui_test::QbtServer s(true, {}, tuning);
    ASSERT_FALSE(s.login().empty());
    std::map<std::string, std::string> headers;
    std::string body;
    if (c.compatible) {
        std::vector<webui_test::Upload> parts;
        for (std::size_t n = 0; n < c.parts; ++n) {
            parts.push_back({"torrents", "t" + std::to_string(n) + ".torrent", tiny_torrent(n)});
        }
        auto [form, type] = webui_test::multipart({}, parts);
        body = std::move(form);
        headers = {{"Content-Type", type}, {"Cookie", "SID=" + s.sid}};
    } else {
        body = "[";
        for (std::size_t n = 0; n < c.parts; ++n) {
            body += (n == 0 ? "" : ",") + std::string(R"({"torrent_file":")") +
                    webui::detail::encode_base64(tiny_torrent(n)) + R"(","start":false})";
        }
        body += "]";
        headers = admin();
        headers.emplace("Content-Type", "application/json");
    }
    auto add = std::async(std::launch::async, [&] {
        return ask(s.port(), "POST", c.compatible ? "/api/v2/torrents/add" : "/api/torrents", headers, body, 90s);
    });
    while (add.wait_for(0s) != std::future_status::ready) {
        const auto status = ask(s.port(), "GET", "/api/session", admin(), "", 5s);
        ASSERT_TRUE(status) << "no answer while the add ran";
        EXPECT_EQ(status->status, 200);
        (void)add.wait_for(100ms);
    }
    const auto answer = add.get();
    ASSERT_TRUE(answer) << "the add got no answer";
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    const auto session = s.service.session();
    EXPECT_EQ(session->torrents(session->labels()).size(), c.status == 413 ? 0 : c.parts);
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchAdds,
                         testing::Values(BatchCase{"ten_thousand_parts", true, 1000, 10000, 413,
                                                   "At most 1000 torrents can be added at once (10000 given)"},
                                         BatchCase{"compatible_at_the_limit", true, 200, 200, 200, "Ok."},
                                         BatchCase{"compatible_over_the_limit", true, 200, 201, 413,
                                                   "At most 200 torrents can be added at once (201 given)"},
                                         BatchCase{"remote_at_the_limit", false, 200, 200, 202,
                                                   R"({"count":200,"status":"accepted"})"},
                                         BatchCase{"remote_over_the_limit", false, 200, 201, 413,
                                                   "at most 200 torrents can be added at once (201 given)"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// The server's stop ends handlers that wait for a stalled engine: their waits
// end with the stop, and their removals go on to their end once the engine can.
TEST(ServiceWaits, TheStopEndsAServerWhoseHandlersWaitOnAStalledEngine) {
    webui::ServerTuning tuning;
    tuning.shutdown_timeout = 500ms;
    webui_test::QbtServer s(true, {}, tuning);
    const auto session = s.service.session();
    const fs::path folder = s.service.folder() / "data";
    fs::create_directories(folder);
    const auto torrents = made_torrents(folder, 6, 200);
    const auto add = [&](const webui_test::MadeTorrent& t) {
        bs::TorrentFile file;
        file.bytes.resize(t.bytes.size());
        std::memcpy(file.bytes.data(), t.bytes.data(), t.bytes.size());
        bs::AddTorrentOptions options;
        options.start = false;
        ASSERT_TRUE(session->add_torrent(std::move(file), options));
    };
    add(torrents[0]);
    add(torrents[1]);
    ASSERT_TRUE(wait_until(
        [&] { return session->contains(torrents[0].info_hash) && session->contains(torrents[1].info_hash); }));
    HeldAddRecords hold(*session);
    for (std::size_t n = 2; n < torrents.size(); ++n) {
        add(torrents[n]);
    }
    ASSERT_TRUE(wait_until([&] { return hold.held() >= 4; }));

    const log::Capture capture;
    const std::size_t working = bittorrent::testing::engine_work_held(*session);
    std::vector<std::future<std::optional<Answer>>> removals;
    for (std::size_t n = 0; n < 2; ++n) {
        removals.push_back(std::async(std::launch::async, [&s, hash = torrents[n].info_hash] {
            return ask(s.port(), "DELETE", "/api/torrents/" + hash, admin(), "", 30s);
        }));
    }
    // Both removals work on the engine, which waits for a thread to record them.
    ASSERT_TRUE(wait_until([&] { return bittorrent::testing::engine_work_held(*session) >= working + 2; }));
    auto stopped = std::async(std::launch::async, [&] { s.server->stop(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stop did not end";
    EXPECT_FALSE(capture.contains(log::Level::warn, "a web interface worker is still busy after the stop"));
    for (auto& removal : removals) {
        EXPECT_FALSE(removal.get()) << "a removal was answered though the engine never carried it out";
    }

    hold.release();
    EXPECT_TRUE(wait_until([&] {
        const auto rows = session->torrents(session->labels());
        return std::none_of(rows.begin(), rows.end(), [&](const bs::TorrentSummary& row) {
            return row.info_hash == torrents[0].info_hash || row.info_hash == torrents[1].info_hash;
        });
    })) << "a removal whose request was cut did not go on to its end";
}

}  // namespace
