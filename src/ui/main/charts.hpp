// The transfer charts: the last 60 session rates and the outline and caption
// the toolbar's charts draw from them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace ui {

// At most 60 samples of (download, upload) in bytes per second; one per refresh.
class SpeedHistory {
public:
    static constexpr std::size_t capacity = 60;
    void push(std::int64_t down, std::int64_t up);
    [[nodiscard]] std::vector<std::int64_t> downloads() const;
    [[nodiscard]] std::vector<std::int64_t> uploads() const;
    [[nodiscard]] std::size_t size() const { return m_samples.size(); }

private:
    std::deque<std::pair<std::int64_t, std::int64_t>> m_samples;
};

// A closed outline in a 60 x 100 box, y = 100 a rate of 0 and y = 0 the peak:
// "M 0 100 L x y ... L 60.00 100 Z", x with two decimals; empty below two samples.
[[nodiscard]] std::string chart_path(const std::vector<std::int64_t>& values);

// "DL: 1.50 MB/s" and, on the next line, "peak 2.00 MB/s over the last minute".
[[nodiscard]] std::string chart_caption(std::string_view series, std::int64_t current,
                                        const std::vector<std::int64_t>& values);

}  // namespace ui
