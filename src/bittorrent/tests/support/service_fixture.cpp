// The torrent service on a private profile for the facade tests.
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "core/profile.hpp"
#include "core/records.hpp"
#include "opentracker_process.hpp"

namespace fw_test {

namespace bs = bittorrent::session;

ServiceFixture::ServiceFixture() {
    const auto cfg = store.config();
    using namespace core::configuration;
    for (const char* key : {"libtorrent.enable_dht", "libtorrent.enable_lsd", "libtorrent.enable_utp"}) {
        set_bool(cfg, key, false);
    }
    set_bool(cfg, "network.strict", true);
    set_i64(cfg, "libtorrent.proxy_type", 1);
    set_string(cfg, "libtorrent.proxy_host", "127.0.0.1");
    set_i64(cfg, "libtorrent.proxy_port", 9);
    set_string(cfg, "default_save_path", downloads().string());
    std::filesystem::create_directories(downloads());
    m_port = tracker_test::detail::free_port();
    const auto rows = core::database::list_listen_interfaces(cfg.database());
    const std::int32_t id = rows && !rows->empty() ? rows->front().id : 1;
    EXPECT_TRUE(core::database::upsert_listen_interface(cfg.database(), id, "0.0.0.0", m_port));
}

ServiceFixture::~ServiceFixture() {
    if (m_service) {
        m_service->save_running_state();
    }
}

std::shared_ptr<bs::Session> ServiceFixture::start() {
    const core::Profile profile(store.folder(), std::chrono::system_clock::now(), false);
    auto service = bs::Session::start(profile, store.config().database(), store.config());
    EXPECT_TRUE(service) << service.error().chain();
    m_service = service ? *service : nullptr;
    return m_service;
}

TmpfsMount::TmpfsMount(const std::filesystem::path& folder, std::size_t bytes) : m_folder(folder) {
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes);
    m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
    if (m_mounted) {
        // Detached: the service may still hold files open on it.
        (void)::umount2(m_folder.c_str(), MNT_DETACH);
    }
}

std::optional<bs::TorrentStatus> state_of(bs::Session& service, const std::string& info_hash) {
    const auto row = service.torrent(info_hash);
    return row ? std::optional(row->state) : std::nullopt;
}

std::vector<std::string> error_texts(bs::EventReceiver& events) {
    std::vector<std::string> out;
    while (auto e = events.try_receive()) {
        if (const auto* error = std::get_if<bs::event::Error>(&*e)) {
            out.push_back(error->message.log_text());
        }
    }
    return out;
}

}  // namespace fw_test
