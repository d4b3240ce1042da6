// Tags for torrents added through the compatibility API: the service takes an
// added torrent in the background, so its tag links are written once it shows
// up. One worker thread serves a bounded queue; each entry is tried every two
// seconds, at most 300 times, and dropped once its torrent carries every tag.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bittorrent::session {
class Session;
}
namespace core::configuration {
class Configuration;
}

namespace webui::qbt {

class TagQueue {
public:
    static constexpr std::size_t k_capacity = 1024;
    static constexpr int k_attempts = 300;

    explicit TagQueue(std::chrono::milliseconds retry = std::chrono::seconds(2));
    ~TagQueue();
    TagQueue(const TagQueue&) = delete;
    TagQueue& operator=(const TagQueue&) = delete;

    // Queues the links of the tag ids to the torrent; false when the queue is
    // full. The queue holds the service and the settings weakly, so that it
    // never keeps them alive.
    bool push(const std::shared_ptr<bittorrent::session::Session>& session,
              const std::shared_ptr<const core::configuration::Configuration>& config, std::string info_hash,
              std::vector<std::int32_t> tag_ids);

    // Entries still waiting, the one being tried included (for tests).
    [[nodiscard]] std::size_t size() const;

private:
    struct Job {
        std::weak_ptr<bittorrent::session::Session> session;
        std::weak_ptr<const core::configuration::Configuration> config;
        std::string info_hash;
        std::vector<std::int32_t> tag_ids;
        int attempts = 0;
        std::chrono::steady_clock::time_point due;
    };
    void run();
    // True when the job is finished (done, or its torrent service is gone).
    static bool attempt(Job& job);

    std::chrono::milliseconds m_retry;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::size_t m_busy = 0;  // taken out for an attempt, still counted
    bool m_stop = false;
    std::thread m_thread;
};

// The process's one queue.
TagQueue& tag_queue();

}  // namespace webui::qbt
