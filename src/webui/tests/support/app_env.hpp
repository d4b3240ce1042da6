// An application environment for tests that call the pipeline without a
// server: a stream-token table, one account, a failed-login book on a clock
// the test moves, and a queue for the password checks.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/stream_links.hpp"
#include "webui/server/app.hpp"
#include "webui/server/auth.hpp"
#include "webui/server/check_queue.hpp"
#include "webui/server/detail/base64.hpp"

namespace webui_test {

using namespace std::chrono_literals;

struct ManualClock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000h);
};

// The hash of "s3cret-pass" for the user "admin", made once per test program.
inline const std::string& admin_hash() {
    static const std::string hash = *webui::auth::hash_password("s3cret-pass");
    return hash;
}

inline std::string basic(const std::string& user, const std::string& password) {
    return "Basic " + webui::detail::encode_base64(user + ":" + password);
}

struct AppEnv {
    ManualClock clock;
    std::shared_ptr<webui::AppState> state = std::make_shared<webui::AppState>();
    webui::AppEnvironment env;

    explicit AppEnv(std::uint32_t max_failures = 5) {
        state->stream_tokens = std::make_shared<core::stream_links::TokenStore>();
        env.state = state;
        env.credentials = std::make_shared<webui::auth::Credentials>("admin", admin_hash());
        env.attempts = std::make_shared<webui::auth::Attempts>(60s, 3600s, max_failures, [this] { return clock.now; });
        env.checks = std::make_shared<webui::auth::CheckQueue>(2);
    }
};

// Runs one request through the whole pipeline of `application` on a private
// io_context and returns the answer.
inline webui::Response run(const webui::App& application, webui::Request request) {
    boost::asio::io_context io;
    auto shared = std::make_shared<webui::Request>(std::move(request));
    auto answer = boost::asio::co_spawn(
        io,
        [&application, shared]() -> boost::asio::awaitable<webui::Response> {
            co_return co_await application.handle(*shared);
        },
        boost::asio::use_future);
    io.run();
    return answer.get();
}

inline webui::Request request(std::string method, std::string target, std::string peer = "192.0.2.10") {
    webui::Request r;
    r.method = std::move(method);
    r.set_target(target);
    r.peer = std::move(peer);
    return r;
}

}  // namespace webui_test
