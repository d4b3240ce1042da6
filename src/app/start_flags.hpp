// The process-wide start flags and the renderer choice: set once by the front
// of start-up, before any other thread exists, and only read afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {

// "--headless": the run has no window.
[[nodiscard]] bool headless() noexcept;
void set_headless() noexcept;

// "--reset-window": the saved window size and position are not restored.
[[nodiscard]] bool reset_window() noexcept;
void set_reset_window() noexcept;

// "--autostart": the run was started at login.
[[nodiscard]] bool autostart() noexcept;
void set_autostart() noexcept;

// "--renderer cpu|gpu" in place of the ui.renderer setting; the first value stored stays.
[[nodiscard]] std::optional<std::string> renderer_choice();
void store_renderer_choice(std::string_view value);

}  // namespace app
