// The profile of a quiet loopback client for tests that run the real program: no
// DHT, no local discovery, no uTP, no geo-IP download or update check, and
// strict mode over an unused proxy so that no UPnP search leaves the machine.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/configuration.hpp"
#include "core/database.hpp"
#include "core/migrations.hpp"
#include "core/records.hpp"
#include "free_port.hpp"

namespace program_test {

// A port for the program to listen on that no other socket or test takes meanwhile.
inline std::uint16_t free_loopback_port() { return fw_test::free_port(); }

// Creates (or brings up to date) the profile's database with those settings,
// downloads into `downloads` and listening on `listen_port`. Empty on success,
// else what failed.
inline std::string prepare_quiet_profile(const std::filesystem::path& profile, const std::filesystem::path& downloads,
                                         std::uint16_t listen_port) {
    auto opened = core::database::open(profile);
    if (!opened) {
        return opened.error().chain();
    }
    const core::DatabaseHandle handle(std::move(*opened));
    if (auto migrated = core::database::migrate(handle); !migrated) {
        return migrated.error().chain();
    }
    const core::Configuration config(handle);
    using namespace core::configuration;
    set_string(config, "default_save_path", downloads.string());
    for (const char* key : {"libtorrent.enable_dht", "libtorrent.enable_lsd", "geoip.enabled", "update_checks.enabled",
                            "libtorrent.enable_utp"}) {
        set_bool(config, key, false);
    }
    set_bool(config, "network.strict", true);
    set_i64(config, "libtorrent.proxy_type", 1);
    set_string(config, "libtorrent.proxy_host", "127.0.0.1");
    set_i64(config, "libtorrent.proxy_port", 9);
    const auto rows = core::database::list_listen_interfaces(handle);
    const std::int32_t id = rows && !rows->empty() ? rows->front().id : 1;
    if (auto stored = core::database::upsert_listen_interface(handle, id, "0.0.0.0", listen_port); !stored) {
        return stored.error().chain();
    }
    return {};
}

}  // namespace program_test
