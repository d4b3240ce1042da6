// The main window's place and size across runs: the persistent object
// "ui.window_geometry", "x,y,width,height,maximized" in physical pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QMargins>
#include <QRect>
#include <QSize>

namespace ui {

struct WindowGeometry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool maximized = false;

    friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// Five parts joined by "," (x and y signed, width and height unsigned, each
// with an optional "+"; the last exactly "true" or "false"), width 200..16384,
// height 150..16384, x and y -16384..32768; none for anything else.
[[nodiscard]] std::optional<WindowGeometry> parse_geometry(std::string_view text);
[[nodiscard]] std::string format_geometry(const WindowGeometry& geometry);

// What the tick records of a visible, not minimised window: while maximised a
// record already held keeps its normal bounds and only turns maximised.
[[nodiscard]] WindowGeometry record_geometry(const std::optional<WindowGeometry>& held, WindowGeometry now);

// The window's content rectangle made to fit, with its frame around it, inside
// a screen's work area: a size the area cannot hold is reduced (never below the
// window's minimum), then a place that would leave part of it outside is moved
// only as far as needed, the top left corner winning where even the minimum is
// larger than the area. An empty area changes nothing.
[[nodiscard]] QRect fit_in_area(const QRect& content, const QSize& minimum, const QMargins& frame,
                                const QRect& available);

}  // namespace ui
