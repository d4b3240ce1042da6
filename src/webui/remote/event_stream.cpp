// The event stream.
#include "webui/remote/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "swarmkeep/runtime/runtime.hpp"
#include "swarmkeep/runtime/spawn.hpp"
#include "webui/remote/documents.hpp"

namespace webui {

namespace asio = boost::asio;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::webui";

// Keeps EVENT_CLIENTS right however the feed ends, a discarded one included.
struct Counted {
    Counted() { EVENT_CLIENTS.fetch_add(1); }
    ~Counted() { EVENT_CLIENTS.fetch_sub(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

}  // namespace

asio::awaitable<void> event_feed(BodySender sender, std::shared_ptr<const AppState> state,
                                 asio::thread_pool* blocking_pool) {
    const Counted counted;
    if (blocking_pool == nullptr) {
        co_return;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        struct Frame {
            std::string text;
            std::vector<std::string> errors;
        };
        // A named job: g++ 12 destroys a lambda temporary inside co_await twice.
        auto build = [state]() -> std::optional<Frame> {
            try {
                Frame f;
                f.text = "data: " + snapshot(*state, &f.errors) + "\n\n";
                return f;
            } catch (...) {
                return std::nullopt;
            }
        };
        auto frame = co_await swarmkeep::runtime::spawn_blocking(*blocking_pool, std::move(build));
        if (!frame) {
            co_return;
        }
        if (!co_await sender.send(std::move(frame->text))) {
            // The client left: its messages go to whoever reads next.
            return_errors(*state, std::move(frame->errors));
            co_return;
        }
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Response> get_events(RequestContext& ctx) {
    auto channel = make_body_channel(ctx.executor(), k_event_frames);
    swarmkeep::runtime::spawn_task(ctx.executor(), ctx.env().stopping, k_target, "event feed",
                                   event_feed(std::move(channel.sender), ctx.env().state, ctx.env().blocking_pool));
    Response response;
    response.status = 200;
    response.headers.set("Content-Type", "text/event-stream");
    response.headers.set("Cache-Control", "no-store");
    response.headers.set("X-Accel-Buffering", "no");
    response.stream = file_stream_body(std::move(channel.receiver));
    co_return response;
}

}  // namespace webui
