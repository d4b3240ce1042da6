// The event stream over real sockets with a real torrent service: frames to
// two clients at once, an error to one of them only, the client count, the
// stop while a stream is open, and the body queue between feed and answer.
#include "webui/remote/event_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/server_harness.hpp"
#include "support/web_service.hpp"
#include "webui/remote/documents.hpp"

namespace {

using namespace std::chrono_literals;
namespace bs = bittorrent::session;
namespace asio = boost::asio;
using webui_test::Client;
using webui_test::get;
using webui_test::TestServer;

// Reads frames until `done` holds for one or the bound passes; the frames read.
std::vector<std::string> frames_until(Client& c, const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds bound) {
    std::vector<std::string> frames;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        auto frame =
            c.chunk(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
        if (!frame) {
            break;
        }
        frames.push_back(*frame);
        if (done(*frame)) {
            break;
        }
    }
    return frames;
}

class EventStream : public testing::Test {
protected:
    webui_test::WebService service;
    std::unique_ptr<TestServer> server;

    void SetUp() override {
        auto in = webui_test::plain_inputs();
        in.session = service.session();
        ASSERT_TRUE(in.session);
        in.config = service.config;
        in.profile = service.profile;
        server = std::make_unique<TestServer>(in);
    }

    std::unique_ptr<Client> open_stream() {
        auto c = std::make_unique<Client>(server->port());
        c->send(get("/api/events"));
        const auto head = c->head();
        EXPECT_TRUE(head);
        if (head) {
            EXPECT_EQ(head->status, 200);
            EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
            EXPECT_EQ(head->header("Cache-Control"), "no-store");
            EXPECT_EQ(head->header("X-Accel-Buffering"), "no");
            EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
        }
        return c;
    }
};

TEST_F(EventStream, FramesReachTwoClientsAndAnErrorOnlyOne) {
    auto first = open_stream();
    auto second = open_stream();
    for (Client* c : {first.get(), second.get()}) {
        const auto frame = c->chunk(5s);
        ASSERT_TRUE(frame);
        EXPECT_TRUE(frame->starts_with(R"(data: {"errors":[],"session":{"alt_speed":false,"clients":)")) << *frame;
        EXPECT_TRUE(frame->ends_with("]}\n\n")) << *frame;
        EXPECT_EQ(frame->find('\n'), frame->size() - 2);
        EXPECT_NE(frame->find(R"(,"torrents":[])"), std::string::npos) << *frame;
    }
    const auto both_counted = frames_until(
        *first, [](const std::string& f) { return f.find(R"("clients":2)") != std::string::npos; }, 5s);
    ASSERT_FALSE(both_counted.empty());
    EXPECT_NE(both_counted.back().find(R"("clients":2)"), std::string::npos);

    bs::TorrentFile broken;
    broken.bytes.resize(5, std::byte{'x'});
    service.session()->add_torrent(std::move(broken), bs::AddTorrentOptions{});
    const auto has_error = [](const std::string& f) {
        return f.find("Failed to add the torrent") != std::string::npos;
    };
    int seen = 0;
    for (int round = 0; round < 3; ++round) {
        for (Client* c : {first.get(), second.get()}) {
            for (const auto& f : frames_until(*c, has_error, 1200ms)) {
                seen += has_error(f) ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(seen, 1);

    first->close();
    second->close();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (webui::EVENT_CLIENTS.load() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(webui::EVENT_CLIENTS.load(), 0u);
}

TEST_F(EventStream, StoppingWithAnOpenStreamEndsWithinFiveSeconds) {
    auto stream = open_stream();
    ASSERT_TRUE(stream->chunk(5s));
    const auto started = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(stream->closed_within(2s));
}

// A frame drained for a client that has gone must leave its messages for the
// clients still listening.
TEST(EventFeed, MessagesOfAFrameThatCouldNotBeSentStayQueued) {
    webui_test::WebService service;
    auto session = service.session();
    ASSERT_TRUE(session);
    auto state = std::make_shared<webui::AppState>();
    state->session = session;
    state->config = service.config;
    state->events = std::make_shared<webui::SharedEvents>(session->subscribe());
    auto probe = session->subscribe();
    bs::TorrentFile broken;
    broken.bytes.resize(3, std::byte{'y'});
    session->add_torrent(std::move(broken), bs::AddTorrentOptions{});
    // Every subscriber gets an event at once: once the probe has it, the feed's queue has it too.
    const auto seen = probe.receive_for(10s);
    ASSERT_TRUE(seen && std::holds_alternative<bs::event::Error>(*seen));

    asio::io_context io;
    auto channel = webui::make_body_channel(io.get_executor(), webui::k_event_frames);
    { auto gone = std::move(channel.receiver); }  // the client left before the first frame
    auto done = asio::co_spawn(
        io, webui::event_feed(std::move(channel.sender), state, &session->runtime().blocking_pool()), asio::use_future);
    io.run();
    done.get();
    const auto errors = webui::drain_errors(*state);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Failed to add the torrent")) << errors[0];
}

TEST(BodyChannel, HoldsFiveChunksThenMakesTheSenderWait) {
    asio::io_context io;
    auto channel = webui::make_body_channel(io.get_executor(), 4);
    int sent = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int n = 0; n < 8; ++n) {
                if (!co_await channel.sender.send(std::string("f") + std::to_string(n))) {
                    co_return;
                }
                ++sent;
            }
        },
        asio::detached);
    io.run_for(200ms);
    EXPECT_EQ(sent, 5);
    // Taking one frees one place.
    std::optional<webui::BodyItem> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await channel.receiver.receive(); }, asio::detached);
    io.run_for(200ms);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "f0");
    EXPECT_EQ(sent, 6);
}

TEST(BodyChannel, TheBodyEndsAfterQueuedChunksAndBreaksOffOnAnError) {
    asio::io_context io;
    auto ok = webui::make_body_channel(io.get_executor(), 4);
    auto broken = webui::make_body_channel(io.get_executor(), 4);
    auto ok_body = webui::file_stream_body(std::move(ok.receiver));
    auto broken_body = webui::file_stream_body(std::move(broken.receiver));
    std::vector<std::string> seen;
    std::string ending;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await ok.sender.send(std::string("a"));
            co_await ok.sender.send(std::string());
            co_await ok.sender.send(std::string("b"));
            { auto finished = std::move(ok.sender); }
            for (;;) {
                auto c = co_await ok_body->next();
                if (!c || !*c) {
                    break;
                }
                seen.push_back(**c);
            }
            co_await broken.sender.send(std::string("x"));
            co_await broken.sender.send(webui::BodyItem(std::unexpected(core::AppError("disk gone"))));
            auto x = co_await broken_body->next();
            auto e = co_await broken_body->next();
            ending = (x && *x ? **x : "?") + "|" + (e ? "no error" : e.error().message());
        },
        asio::detached);
    io.run_for(1s);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ending, "x|disk gone");
}

TEST(BodyChannel, ASendFailsOnceTheReceiverIsGone) {
    asio::io_context io;
    auto channel = webui::make_body_channel(io.get_executor(), 0);
    std::vector<bool> results;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            results.push_back(co_await channel.sender.send(std::string("1")));
            results.push_back(co_await channel.sender.send(std::string("2")));  // waits: full
            results.push_back(co_await channel.sender.send(std::string("3")));
        },
        asio::detached);
    io.run_for(100ms);
    { auto gone = std::move(channel.receiver); }
    io.run_for(200ms);
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

}  // namespace
