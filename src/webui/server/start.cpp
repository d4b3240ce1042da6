// Start-up, restart and the server thread.
#include "webui/server/start.hpp"

#include <pthread.h>

#include <future>
#include <thread>

#include <openssl/crypto.h>
#include <boost/asio/io_context.hpp>

#include "core/configuration.hpp"
#include "core/profile.hpp"
#include "core/stream_links.hpp"
#include "swarmkeep/base/log.hpp"
#include "webui/server/auth.hpp"
#include "webui/server/server.hpp"

namespace webui {

namespace log = swarmkeep::log;
using core::AppError;
using core::fail;

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::webui";

// What start hands to the server thread, and the one message it sends back.
using Readiness = core::Result<WebServerHandle>;

// The server's single-threaded runtime runs the accept loops until the server
// stops. An exception that ends it before it answered leaves the promise
// unset, and dropping it tells start that the thread died.
void serve_until_stopped(ServeInputs inputs, std::promise<Readiness>& ready) {
    try {
        boost::asio::io_context io(1);
        auto running = serve(io, std::move(inputs));
        if (!running) {
            ready.set_value(fail(std::move(running.error())));
            return;
        }
        ready.set_value(running->handle);
        io.run();
        const core::Status outcome = running->done.get();
        if (!outcome) {
            log::error(k_target, "web interface stopped: {}", outcome.error().chain());
        }
    } catch (const std::exception& e) {
        log::error(k_target, "web interface stopped: {}", e.what());
    }
}

void server_thread(ServeInputs inputs, std::promise<Readiness> ready, std::promise<void> ended) {
    pthread_setname_np(pthread_self(), "fw-webui");
    serve_until_stopped(std::move(inputs), ready);
    // Detached: OpenSSL's state for this thread is freed now, before the stop
    // that waits for `ended` returns, not in a race with the process's exit.
    OPENSSL_thread_stop();
    ended.set_value();
}

}  // namespace

std::string listen_address_text(const WebSettings& settings) {
    return settings.bind_address + ":" + std::to_string(settings.port);
}

std::string listen_url(std::string_view scheme, const WebSettings& settings) {
    const std::string& host = settings.bind_address;
    const bool bare_v6 = host.find(':') != std::string::npos && !host.starts_with('[');
    return std::string(scheme) + "://" + (bare_v6 ? "[" + host + "]" : host) + ":" + std::to_string(settings.port);
}

StartResult start(const std::shared_ptr<bittorrent::session::Session>& session,
                  const std::shared_ptr<const core::configuration::Configuration>& config,
                  const std::shared_ptr<const core::Profile>& profile) {
    const WebSettings settings = WebSettings::load(*config);
    if (!settings.enabled) {
        return std::optional<WebServerHandle>{};
    }
    const std::string hash = settings.password_hash.value_or("");
    auto credentials = std::make_shared<const auth::Credentials>(settings.username, hash);
    if (hash.empty() || !auth::is_phc_string(hash)) {
        return fail(
            "the web interface is enabled but has no password set (webui.password_hash is empty). Set one before it "
            "will listen - an open port here is a remote file manager.");
    }
    const bool plain = settings.tls.kind == TlsMode::Kind::Off;
    const std::string& bind = settings.bind_address;
    if (plain && bind != "127.0.0.1" && bind != "localhost" && bind != "::1") {
        return fail("refusing to serve the web interface without TLS on " + bind +
                    " - Basic auth credentials would be sent in clear text. Use webui.tls_mode = self-signed, or bind "
                    "to 127.0.0.1.");
    }
    tls::ServerConfigPtr tls_config;
    if (settings.tls.kind == TlsMode::Kind::SelfSigned) {
        auto loaded = tls::load_or_generate(profile->folder());
        if (!loaded) {
            return fail(std::move(loaded.error()));
        }
        tls_config = std::move(*loaded);
    } else if (settings.tls.kind == TlsMode::Kind::Custom) {
        if (settings.tls.cert.empty() || settings.tls.key.empty()) {
            return fail("webui.tls_mode is 'custom' but webui.tls_cert_path / webui.tls_key_path are empty");
        }
        auto loaded = tls::load_custom(settings.tls.cert, settings.tls.key);
        if (!loaded) {
            return fail(std::move(loaded.error()));
        }
        tls_config = std::move(*loaded);
    }
    const std::string address = listen_address_text(settings);
    const std::string scheme = plain ? "http" : "https";

    ServeInputs inputs{.listen_address = address,
                       .session = session,
                       .config = config,
                       .profile = profile,
                       .credentials = std::move(credentials),
                       .tls = std::move(tls_config),
                       .settings = settings};
    std::promise<Readiness> ready;
    auto answer = ready.get_future();
    std::promise<void> ended;
    inputs.io_thread_ended = ended.get_future().share();
    try {
        std::thread(&server_thread, std::move(inputs), std::move(ready), std::move(ended)).detach();
    } catch (const std::system_error& e) {
        return fail(AppError::system(e.code()).context("could not start the web interface thread"));
    }
    Readiness readiness = [&]() -> Readiness {
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return fail("the web interface thread died before reporting readiness");
        }
    }();
    if (!readiness) {
        return fail(std::move(readiness.error()));
    }
    log::info(k_target, "web interface listening on {}", listen_url(scheme, settings));
    if (settings.tls.kind == TlsMode::Kind::SelfSigned) {
        if (const auto fingerprint = certificate_fingerprint(profile->folder() / tls::k_cert_file)) {
            log::info(k_target, "web interface certificate SHA-256: {}", *fingerprint);
        }
    }
    return std::optional<WebServerHandle>(std::move(*readiness));
}

StartResult restart(const std::optional<WebServerHandle>& previous,
                    const std::shared_ptr<bittorrent::session::Session>& session,
                    const std::shared_ptr<const core::configuration::Configuration>& config,
                    const std::shared_ptr<const core::Profile>& profile) {
    if (previous) {
        core::stream_links::clear_store();
        previous->stop();
    }
    return start(session, config, profile);
}

}  // namespace webui
