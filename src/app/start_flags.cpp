// The process-wide start flags.
#include "app/start_flags.hpp"

#include <atomic>
#include <mutex>

namespace app {

namespace {

std::atomic<bool> g_headless{false};
std::atomic<bool> g_reset_window{false};
std::atomic<bool> g_autostart{false};

std::mutex g_renderer_mutex;
std::optional<std::string> g_renderer;  // guarded by g_renderer_mutex

}  // namespace

bool headless() noexcept { return g_headless.load(std::memory_order_acquire); }
void set_headless() noexcept { g_headless.store(true, std::memory_order_release); }

bool reset_window() noexcept { return g_reset_window.load(std::memory_order_acquire); }
void set_reset_window() noexcept { g_reset_window.store(true, std::memory_order_release); }

bool autostart() noexcept { return g_autostart.load(std::memory_order_acquire); }
void set_autostart() noexcept { g_autostart.store(true, std::memory_order_release); }

std::optional<std::string> renderer_choice() {
    const std::lock_guard lock(g_renderer_mutex);
    return g_renderer;
}

void store_renderer_choice(std::string_view value) {
    const std::lock_guard lock(g_renderer_mutex);
    if (!g_renderer) {
        g_renderer = std::string(value);
    }
}

}  // namespace app
