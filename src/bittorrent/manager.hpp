// The housekeeping thread "fw-manager": moves completed downloads to the "move
// completed downloads" folder (or out of the incomplete folder into the default
// save folder), and adds the .torrent files dropped into the watched folder, each
// set aside first so that it is added once. It acts only through the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuration.hpp"

namespace bittorrent::manager {

inline constexpr std::string_view log_target = "ferrowisp_gui::bittorrent::manager";

// What the thread needs of the service; the service facade implements it.
class HousekeepingService {
public:
    struct Completed {
        std::string info_hash;
        std::string name;
    };
    struct Summary {
        std::filesystem::path save_path;
        std::string name;
    };
    struct WatchedAdd {
        std::vector<std::byte> torrent_bytes;
        std::optional<std::int32_t> label_id;
        bool start = true;
    };

    virtual ~HousekeepingService() = default;
    // The `DownloadComplete` events waiting since the last call, in order; never blocks.
    virtual std::vector<Completed> take_completed() = 0;
    // The torrent's summary; none when it is gone.
    virtual std::optional<Summary> summary(std::string_view info_hash) = 0;
    // Starts moving the torrent's data; failures are the service's to report.
    virtual void move_storage(std::string_view info_hash, const std::string& destination) = 0;
    // Adds a .torrent file (default save path, all files, not at the top, no stop
    // condition); failures are the service's to report.
    virtual void add_torrent(WatchedAdd add) = 0;
};

// Both made canonical and compared as paths; either failing, the texts byte for byte.
[[nodiscard]] bool same_folder(std::string_view a, std::string_view b);

// Where a completed torrent goes: none when nothing is to move.
[[nodiscard]] std::optional<std::string> completed_destination(const core::Configuration& config,
                                                               const std::filesystem::path& save_path,
                                                               std::string_view name);
void handle_completed(const core::Configuration& config, HousekeepingService& service,
                      const HousekeepingService::Completed& completed);

// path + ".added", else ".added.2", ".added.3", ... : the first name that is not taken.
[[nodiscard]] std::filesystem::path set_aside_name(const std::filesystem::path& path);
// One scan of the watched folder; returns the files added (their old paths).
std::vector<std::filesystem::path> scan_watched_folder(const core::Configuration& config, HousekeepingService& service);

// One loop pass: the completed downloads, then the watched folder.
void housekeeping_pass(const core::Configuration& config, HousekeepingService& service);

// Passes every `interval` on the calling thread until the service is gone.
void run_housekeeping(std::weak_ptr<HousekeepingService> service, core::Configuration config,
                      std::chrono::milliseconds interval = std::chrono::seconds(2));
// Starts the detached "fw-manager" thread; logs and returns false when it cannot.
bool start_housekeeping(std::weak_ptr<HousekeepingService> service, core::Configuration config,
                        std::chrono::milliseconds interval = std::chrono::seconds(2));

}  // namespace bittorrent::manager
