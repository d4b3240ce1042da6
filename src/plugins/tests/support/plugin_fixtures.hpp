// Shared pieces of the plugin tests: a notification sender that records what it
// was asked to show, the files the recorder program writes, a fake window on the
// registry's hooks, and a clock the test moves by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.hpp"
#include "plugins/host.hpp"

namespace plugins_test {

// Installed as the program's toast sender for the life of the object.
class RecordingNotifier : public platform::NotificationSender {
public:
    static std::shared_ptr<RecordingNotifier> install();
    ~RecordingNotifier() override;

    swarmkeep::base::Status notify(const platform::Notification& notification) override;
    // (summary, body) of every notification so far.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> shown() const;

private:
    mutable std::mutex m_lock;
    std::vector<std::pair<std::string, std::string>> m_shown;
};

// The arguments the recorder program wrote to `file`, once it exists; none when
// it did not appear within the bound.
std::optional<std::vector<std::string>> recorded_arguments(const std::filesystem::path& file,
                                                           std::chrono::milliseconds bound);

// The window UI as the registry's hooks see it: refreshes and window requests.
class FakeWindow {
public:
    FakeWindow();
    ~FakeWindow();
    FakeWindow(const FakeWindow&) = delete;
    FakeWindow& operator=(const FakeWindow&) = delete;

    [[nodiscard]] int refreshes() const;
    [[nodiscard]] std::vector<std::string> shown() const;

private:
    struct State {
        mutable std::mutex lock;
        int refreshes = 0;
        std::vector<std::string> shown;
    };
    std::shared_ptr<State> m_state;
};

// A host clock that stands still until the test moves it.
class ManualClock final : public plugins::HostClock {
public:
    [[nodiscard]] time_point now() const override;
    void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point deadline) const override;
    void advance(std::chrono::steady_clock::duration by);

private:
    mutable std::mutex m_lock;
    time_point m_now{std::chrono::hours(1)};
};

// Polls until done() holds or the bound passes; the last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace plugins_test
