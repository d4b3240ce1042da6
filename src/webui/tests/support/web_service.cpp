// The quiet service of the web tests.
#include "support/web_service.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/database.hpp"
#include "core/migrations.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "free_port.hpp"

namespace webui_test {

namespace settings = core::settings;

std::uint16_t free_port() { return fw_test::free_port(); }

WebService::WebService() {
    auto db = core::database::open(m_dir.path());
    if (!db) {
        throw std::runtime_error("cannot open the test database: " + db.error().chain());
    }
    const core::DatabaseHandle handle(std::move(*db));
    if (!core::database::migrate(handle)) {
        throw std::runtime_error("cannot migrate the test database");
    }
    config = std::make_shared<const core::Configuration>(handle);
    profile = std::make_shared<const core::Profile>(m_dir.path(), std::chrono::system_clock::now(), false);
    const core::Configuration& c = *config;
    settings::libtorrent::enable_dht.set(c, false);
    settings::libtorrent::enable_lsd.set(c, false);
    settings::libtorrent::enable_utp.set(c, false);
    settings::network::strict.set(c, true);
    settings::libtorrent::proxy_type.set(c, 1);
    settings::libtorrent::proxy_host.set(c, "127.0.0.1");
    settings::libtorrent::proxy_port.set(c, 9);
    settings::default_save_path.set(c, (m_dir.path() / "downloads").string());
    std::filesystem::create_directories(m_dir.path() / "downloads");
    const auto rows = core::database::list_listen_interfaces(handle);
    const std::int32_t id = rows && !rows->empty() ? rows->front().id : 1;
    (void)core::database::upsert_listen_interface(handle, id, "127.0.0.1", free_port());
}

WebService::~WebService() {
    if (m_session) {
        m_session->save_running_state();
    }
}

std::shared_ptr<bittorrent::session::Session> WebService::session() {
    if (!m_session) {
        auto started = bittorrent::session::Session::start(*profile, config->database(), *config);
        EXPECT_TRUE(started) << started.error().chain();
        if (started) {
            m_session = *started;
        }
    }
    return m_session;
}

}  // namespace webui_test
