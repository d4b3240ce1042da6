// The column geometry.
#include "ui/runtime/column_set.hpp"

#include "ui/runtime/screen_limit.hpp"

namespace ui {

void ScreenLimit::set_max_height(qreal height) {
    if (height == m_max_height) {
        return;
    }
    m_max_height = height;
    Q_EMIT max_height_changed();
}

QVariantList ColumnSet::widths() const {
    QVariantList out;
    out.reserve(qsizetype(m_widths.size()));
    for (const qreal w : m_widths) {
        out.push_back(w);
    }
    return out;
}

QVariantList ColumnSet::offsets() const {
    QVariantList out;
    out.reserve(qsizetype(m_offsets.size()));
    for (const qreal x : m_offsets) {
        out.push_back(x);
    }
    return out;
}

qreal ColumnSet::width_of(int column) const {
    return column >= 0 && std::size_t(column) < m_widths.size() ? m_widths[std::size_t(column)] : 0;
}

void ColumnSet::apply(const QStringList& titles, std::vector<qreal> widths) {
    const bool titles_differ = titles != m_titles;
    m_titles = titles;
    m_widths = std::move(widths);
    m_total = 0;
    for (const qreal w : m_widths) {
        m_total += w;
    }
    recompute();
    if (titles_differ) {
        Q_EMIT columns_changed();
    }
    Q_EMIT widths_changed();
}

void ColumnSet::set_width(int column, qreal width) {
    if (column < 0 || std::size_t(column) >= m_widths.size() || m_widths[std::size_t(column)] == width) {
        return;
    }
    m_total += width - m_widths[std::size_t(column)];
    m_widths[std::size_t(column)] = width;
    recompute();
    Q_EMIT widths_changed();
}

void ColumnSet::recompute() {
    m_offsets.resize(m_widths.size());
    qreal x = 0;
    for (std::size_t i = 0; i < m_widths.size(); ++i) {
        m_offsets[i] = x;
        x += m_widths[i];
    }
}

}  // namespace ui
