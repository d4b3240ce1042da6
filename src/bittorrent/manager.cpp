// The housekeeping thread.
#include "bittorrent/manager.hpp"

#include <pthread.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "swarmkeep/base/log.hpp"

namespace bittorrent::manager {

namespace fs = std::filesystem;

namespace {

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

bool is_torrent_file(const fs::directory_entry& entry) {
    std::error_code ec;
    if (!entry.is_regular_file(ec) || ec) {
        return false;
    }
    std::string ext = entry.path().extension().string();
    for (auto& c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext == ".torrent";
}

bool taken(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

bool same_folder(std::string_view a, std::string_view b) {
    std::error_code ea;
    std::error_code eb;
    const auto ca = fs::canonical(fs::path(a), ea);
    const auto cb = fs::canonical(fs::path(b), eb);
    if (!ea && !eb) {
        return ca == cb;
    }
    return a == b;
}

std::optional<std::string> completed_destination(const core::Configuration& config, const fs::path& save_path,
                                                 std::string_view name) {
    namespace settings = core::settings;
    const bool own_folder = save_path.filename() == fs::path(name);
    const fs::path base = own_folder ? save_path.parent_path() : save_path;
    std::optional<std::string> target;
    if (settings::move_completed_downloads.get(config)) {
        auto path = settings::move_completed_downloads_path.read(config);
        if (non_empty(path)) {
            target = std::move(path);
        } else {
            swarmkeep::log::warn(log_target, "move completed downloads is on but no folder is set");
        }
    }
    if (!target && settings::downloads::incomplete_enabled.get(config)) {
        const auto incomplete = settings::downloads::incomplete_path.read(config);
        if (non_empty(incomplete) && same_folder(base.string(), *incomplete)) {
            target = settings::save_folder(config).string();
        }
    }
    if (!target || same_folder(base.string(), *target)) {
        return std::nullopt;
    }
    return own_folder ? (fs::path(*target) / fs::path(name)).string() : *target;
}

void handle_completed(const core::Configuration& config, HousekeepingService& service,
                      const HousekeepingService::Completed& completed) {
    const auto summary = service.summary(completed.info_hash);
    if (!summary) {
        return;
    }
    const auto destination = completed_destination(config, summary->save_path, summary->name);
    if (!destination) {
        return;
    }
    swarmkeep::log::info(log_target, "{} finished; moving it to {}", summary->name, *destination);
    service.move_storage(completed.info_hash, *destination);
}

fs::path set_aside_name(const fs::path& path) {
    fs::path candidate = path.string() + ".added";
    for (unsigned n = 2; taken(candidate); ++n) {
        candidate = path.string() + ".added." + std::to_string(n);
    }
    return candidate;
}

std::vector<fs::path> scan_watched_folder(const core::Configuration& config, HousekeepingService& service) {
    namespace settings = core::settings;
    std::vector<fs::path> added;
    const auto folder = settings::watch::path.read(config);
    if (!settings::watch::enabled.get(config) || !non_empty(folder)) {
        return added;
    }
    std::error_code ec;
    fs::directory_iterator it(fs::path(*folder), ec);
    if (ec) {
        return added;
    }
    const bool start = settings::watch::start.get(config);
    const auto label = settings::watch::label_id.read(config);
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        entries.push_back(*it);
    }
    for (const auto& entry : entries) {
        if (!is_torrent_file(entry)) {
            continue;
        }
        const fs::path path = entry.path();
        std::ifstream in(path, std::ios::binary);
        std::vector<char> raw;
        if (in) {
            raw.assign(std::istreambuf_iterator<char>(in), {});
        }
        if (!in && !in.eof()) {
            swarmkeep::log::debug(log_target, "cannot read {} yet: {}", path.string(),
                                  std::error_code(errno, std::generic_category()).message());
            continue;
        }
        in.close();
        const fs::path aside = set_aside_name(path);
        fs::rename(path, aside, ec);
        if (ec) {
            swarmkeep::log::warn(log_target, "cannot set {} aside, skipping it: {}", path.string(), ec.message());
            continue;
        }
        swarmkeep::log::info(log_target, "adding {} from the watched folder", path.string());
        HousekeepingService::WatchedAdd add;
        add.torrent_bytes.resize(raw.size());
        std::memcpy(add.torrent_bytes.data(), raw.data(), raw.size());
        if (label && *label >= 0 && *label <= INT32_MAX) {
            add.label_id = static_cast<std::int32_t>(*label);
        }
        add.start = start;
        service.add_torrent(std::move(add));
        added.push_back(path);
    }
    return added;
}

void housekeeping_pass(const core::Configuration& config, HousekeepingService& service) {
    for (const auto& completed : service.take_completed()) {
        handle_completed(config, service, completed);
    }
    scan_watched_folder(config, service);
}

void run_housekeeping(std::weak_ptr<HousekeepingService> service, core::Configuration config,
                      std::chrono::milliseconds interval) {
    for (;;) {
        std::this_thread::sleep_for(interval);
        auto strong = service.lock();
        if (!strong) {
            return;
        }
        housekeeping_pass(config, *strong);
    }
}

bool start_housekeeping(std::weak_ptr<HousekeepingService> service, core::Configuration config,
                        std::chrono::milliseconds interval) {
    try {
        std::thread thread([service = std::move(service), config = std::move(config), interval]() mutable {
            pthread_setname_np(pthread_self(), "fw-manager");
            run_housekeeping(std::move(service), std::move(config), interval);
        });
        thread.detach();
        return true;
    } catch (const std::system_error& e) {
        swarmkeep::log::error(log_target, "could not start the housekeeping thread: {}", e.what());
        return false;
    }
}

}  // namespace bittorrent::manager
