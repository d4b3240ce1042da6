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

// Bytes of the process resident in memory (0 when they cannot be read).
std::size_t resident_bytes();

// Polls until done() holds or the bound passes; the last answer.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace plugins_test

namespace plugins_test {

// A .torrent made by mktorrent over one file of random bytes.
struct MadeTorrent {
    std::filesystem::path torrent;  // the .torrent file
    std::filesystem::path data;     // the file it describes
    std::string hash;               // 40 lower-case hexadecimal digits
    std::vector<std::byte> bytes;   // the .torrent's bytes
};
// Writes `size` random bytes to folder/name and makes folder/../name.torrent
// for it with the announce URL (32 KiB pieces). Empty hash when mktorrent fails.
MadeTorrent make_torrent(const std::filesystem::path& folder, const std::string& name, std::size_t size,
                         const std::string& announce, std::uint64_t seed);

// A .torrent (no data behind it) of `count` one-byte files in one piece.
std::vector<std::byte> many_files_torrent(const std::string& name, std::size_t count);

// The info hash of .torrent bytes; empty when they do not parse.
std::string info_hash_of(const std::vector<std::byte>& torrent);

// Standard Base64 with padding.
std::string base64(const std::vector<std::byte>& bytes);

}  // namespace plugins_test
