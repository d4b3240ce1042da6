// Shared pieces of the plugin tests.
#include "support/plugin_fixtures.hpp"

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
