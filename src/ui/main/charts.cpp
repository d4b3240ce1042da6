// The transfer charts' outlines.
#include "ui/main/charts.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "ui/main/row.hpp"

namespace ui {

void SpeedHistory::push(std::int64_t down, std::int64_t up) {
    if (m_samples.size() == capacity) {
        m_samples.pop_front();
    }
    m_samples.emplace_back(down, up);
}

std::vector<std::int64_t> SpeedHistory::downloads() const {
    std::vector<std::int64_t> out;
    for (const auto& sample : m_samples) {
        out.push_back(sample.first);
    }
    return out;
}

std::vector<std::int64_t> SpeedHistory::uploads() const {
    std::vector<std::int64_t> out;
    for (const auto& sample : m_samples) {
        out.push_back(sample.second);
    }
    return out;
}

std::string chart_path(const std::vector<std::int64_t>& values) {
    if (values.size() < 2) {
        return {};
    }
    const std::int64_t peak = *std::max_element(values.begin(), values.end());
    const std::int64_t scale = peak >= 2 ? peak : 1;
    std::string out = "M 0 100";
    const double last = double(values.size() - 1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double x = double(i) * 60.0 / last;
        const std::int64_t v = std::max<std::int64_t>(values[i], 0);
        // v * 100 / scale without overflowing: at or above the scale it is 100 or more.
        const std::int64_t scaled = v >= scale ? 100 : std::int64_t((std::uint64_t(v) * 100) / std::uint64_t(scale));
        const std::int64_t y = 100 - std::min<std::int64_t>(100, scaled);
        out += fmt::format(" L {:.2f} {}", x, y);
    }
    out += fmt::format(" L {:.2f} {} Z", 60.0, 100);
    return out;
}

std::string chart_caption(std::string_view series, std::int64_t current, const std::vector<std::int64_t>& values) {
    const std::int64_t peak = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    return fmt::format("{}: {}\npeak {} over the last minute", series,
                       format_rate(std::uint64_t(std::max<std::int64_t>(current, 0))),
                       format_rate(std::uint64_t(std::max<std::int64_t>(peak, 0))));
}

}  // namespace ui
