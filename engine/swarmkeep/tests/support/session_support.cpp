#include "support/session_support.hpp"

#include <cstdlib>
#include <thread>

#include "managed_torrent.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/listen/listener_options.hpp"
#include "torrent_state/live/live_state.hpp"

namespace session_test {

swarmkeep::session::SessionOptions loopback_options(const std::filesystem::path& store,
                                                    swarmkeep::session::SessionOptions base) {
    base.dht.reset();
    base.disable_lsd = true;
    if (!base.listen) {
        swarmkeep::listen::ListenerOptions listen;
        listen.listen_addr = swarmkeep_dualstack_sockets::SocketAddr::parse("127.0.0.1:0").value();
        base.listen = listen;
    }
    base.persistence = swarmkeep::session::SessionPersistenceConfig{store};
    base.fastresume = true;
    return base;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

bool finished(const std::shared_ptr<swarmkeep::ManagedTorrent>& torrent) {
    const auto live = torrent ? torrent->live() : nullptr;
    return live && live->is_finished();
}

void log_from_environment() {
    if (const char* directives = std::getenv("FW_TEST_LOG")) {
        if (auto filter = swarmkeep::log::Filter::parse(directives)) {
            swarmkeep::log::install(*filter, {.console = true});
        }
    }
}

}  // namespace session_test
