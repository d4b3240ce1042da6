// The window controller's one worker thread: every call into the torrent
// service (snapshots, commands, adds) runs here, one task after another, so
// that the UI thread never waits for the service.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ui {

class ServiceWorker {
public:
    ServiceWorker();
    // Finishes the task that runs, drops the waiting ones and joins.
    ~ServiceWorker();
    ServiceWorker(const ServiceWorker&) = delete;
    ServiceWorker& operator=(const ServiceWorker&) = delete;

    // Queues a task; any thread.
    void post(std::function<void()> task);

private:
    void loop();

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace ui
