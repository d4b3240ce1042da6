// The worker thread.
#include "ui/controller/service_worker.hpp"

#include <exception>

#include "swarmkeep/base/log.hpp"

namespace ui {

ServiceWorker::ServiceWorker() : m_thread([this] { loop(); }) {}

ServiceWorker::~ServiceWorker() {
    {
        const std::lock_guard lock(m_lock);
        m_stopping = true;
        m_tasks.clear();
    }
    m_ready.notify_all();
    m_thread.join();
}

void ServiceWorker::post(std::function<void()> task) {
    {
        const std::lock_guard lock(m_lock);
        if (m_stopping) {
            return;
        }
        m_tasks.push_back(std::move(task));
    }
    m_ready.notify_one();
}

void ServiceWorker::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_lock);
            m_ready.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
            if (m_stopping) {
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            swarmkeep::log::error("ferrowisp_gui::ui", "a window task failed: {}", e.what());
        }
    }
}

}  // namespace ui
