// The torrent service on a private profile for the facade tests.
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "core/profile.hpp"
#include "core/records.hpp"

namespace fw_test {

namespace bs = bittorrent::session;

void make_quiet(const core::Configuration& config, const std::filesystem::path& downloads, std::uint16_t proxy_port) {
    using namespace core::configuration;
    for (const char* key : {"libtorrent.enable_dht", "libtorrent.enable_lsd", "libtorrent.enable_utp"}) {
        set_bool(config, key, false);
    }
    set_bool(config, "network.strict", true);
    set_i64(config, "libtorrent.proxy_type", 1);
    set_string(config, "libtorrent.proxy_host", "127.0.0.1");
    set_i64(config, "libtorrent.proxy_port", proxy_port);
    set_string(config, "default_save_path", downloads.string());
    const auto rows = core::database::list_listen_interfaces(config.database());
    const std::int32_t id = rows && !rows->empty() ? rows->front().id : 1;
    EXPECT_TRUE(core::database::upsert_listen_interface(config.database(), id, "0.0.0.0", 0));
}

std::uint16_t listen_port_of(const bs::Session& service) { return service.engine_stats().listen_port.value_or(0); }

ServiceFixture::ServiceFixture() {
    make_quiet(store.config(), downloads());
    std::filesystem::create_directories(downloads());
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

void ServiceFixture::stop() {
    if (m_service) {
        m_service->save_running_state();
        m_service.reset();
    }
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
