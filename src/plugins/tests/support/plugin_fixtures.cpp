// Shared pieces of the plugin tests.
#include "support/plugin_fixtures.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "core/toast.hpp"
#include "plugins/ui_registry.hpp"

namespace plugins_test {

std::shared_ptr<RecordingNotifier> RecordingNotifier::install() {
    auto sender = std::make_shared<RecordingNotifier>();
    core::toast::register_app_id(core::toast::Registration{
        .sender = sender, .icon_png = {}, .icon_path = std::nullopt, .package_family_name = std::nullopt});
    return sender;
}

RecordingNotifier::~RecordingNotifier() = default;

swarmkeep::base::Status RecordingNotifier::notify(const platform::Notification& n) {
    const std::lock_guard lock(m_lock);
    m_shown.emplace_back(n.summary, n.body);
    return {};
}

std::vector<std::pair<std::string, std::string>> RecordingNotifier::shown() const {
    const std::lock_guard lock(m_lock);
    return m_shown;
}

std::optional<std::vector<std::string>> recorded_arguments(const std::filesystem::path& file,
                                                           std::chrono::milliseconds bound) {
    if (!eventually([&] { return std::filesystem::exists(file); }, bound)) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t nul = all.find('\0', at);
        out.push_back(all.substr(at, nul - at));
        at = nul + 1;
    }
    return out;
}

FakeWindow::FakeWindow() : m_state(std::make_shared<State>()) {
    auto state = m_state;
    plugins::set_ui_hooks(
        [state] {
            const std::lock_guard lock(state->lock);
            ++state->refreshes;
        },
        [state](const std::string& plugin) {
            const std::lock_guard lock(state->lock);
            state->shown.push_back(plugin);
        });
}

FakeWindow::~FakeWindow() { plugins::set_ui_hooks(nullptr, nullptr); }

int FakeWindow::refreshes() const {
    const std::lock_guard lock(m_state->lock);
    return m_state->refreshes;
}

std::vector<std::string> FakeWindow::shown() const {
    const std::lock_guard lock(m_state->lock);
    return m_state->shown;
}

ManualClock::time_point ManualClock::now() const {
    const std::lock_guard lock(m_lock);
    return m_now;
}

void ManualClock::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) const {
    (void)deadline;
    cv.wait_for(lock, std::chrono::milliseconds(2));
}

void ManualClock::advance(std::chrono::steady_clock::duration by) {
    const std::lock_guard lock(m_lock);
    m_now += by;
}

std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return 0;
    }
    unsigned long size = 0;
    unsigned long resident = 0;
    const int got = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return got == 2 ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace plugins_test

#include "support/programs.hpp"
#include "swarmkeep/bencode/metainfo.hpp"

namespace plugins_test {

std::string info_hash_of(const std::vector<std::byte>& torrent) {
    auto meta = swarmkeep_bencode::parse_torrent(torrent);
    return meta ? meta->info_hash.to_hex() : std::string();
}

MadeTorrent make_torrent(const std::filesystem::path& folder, const std::string& name, std::size_t size,
                         const std::string& announce, std::uint64_t seed) {
    MadeTorrent out;
    std::filesystem::create_directories(folder);
    out.data = folder / name;
    bittorrent::testing::write_random_file(out.data, size, seed);
    out.torrent = folder.parent_path() / (name + ".torrent");
    std::filesystem::remove(out.torrent);
    const auto made = bittorrent::testing::run_program(
        {"mktorrent", "-l", "15", "-a", announce, "-o", out.torrent.string(), out.data.string()});
    if (made.exit_code != 0) {
        return out;
    }
    out.bytes = bittorrent::testing::read_file(out.torrent);
    out.hash = info_hash_of(out.bytes);
    return out;
}

std::vector<std::byte> many_files_torrent(const std::string& name, std::size_t count) {
    std::string files;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string file = "f" + std::to_string(i) + ".bin";
        files += "d6:lengthi1e4:pathl" + std::to_string(file.size()) + ":" + file + "ee";
    }
    const std::string pieces(20, 'x');
    const std::string info = "d5:filesl" + files + "e4:name" + std::to_string(name.size()) + ":" + name +
                             "12:piece lengthi" + std::to_string(count < 16384 ? 16384 : count) +
                             "e6:pieces20:" + pieces + "e";
    const std::string text = "d4:info" + info + "e";
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return {p, p + text.size()};
}

std::string base64(const std::vector<std::byte>& bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8) |
                       std::to_integer<unsigned>(bytes[i + 2]);
        out += {digits[(n >> 18) & 63], digits[(n >> 12) & 63], digits[(n >> 6) & 63], digits[n & 63]};
    }
    if (bytes.size() - i == 1) {
        const auto n = std::to_integer<unsigned>(bytes[i]) << 16;
        out += {digits[(n >> 18) & 63], digits[(n >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const auto n = (std::to_integer<unsigned>(bytes[i]) << 16) | (std::to_integer<unsigned>(bytes[i + 1]) << 8);
        out += {digits[(n >> 18) & 63], digits[(n >> 12) & 63], digits[(n >> 6) & 63], '='};
    }
    return out;
}

}  // namespace plugins_test
