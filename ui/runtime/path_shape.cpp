// The painted path item.
#include "ui/runtime/path_shape.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <QPainter>

namespace ui {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }

// Splits at blanks; a command letter glued to its number ("M4") is its own word.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_blank(text[i])) {
            ++i;
            continue;
        }
        if (text[i] == 'M' || text[i] == 'L' || text[i] == 'Z') {
            out.push_back(text.substr(i, 1));
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !is_blank(text[end]) && text[end] != 'M' && text[end] != 'L' && text[end] != 'Z') {
            ++end;
        }
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

std::optional<double> number(std::string_view word) {
    double value = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // "inf" and "nan" read as numbers too; no shape has such a point.
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<QPainterPath> parse_path_commands(std::string_view text) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    const auto list = words(text);
    std::size_t i = 0;
    bool open = false;
    while (i < list.size()) {
        const std::string_view word = list[i++];
        if (word == "Z") {
            if (open) {
                path.closeSubpath();
            }
            open = false;
            continue;
        }
        if (word != "M" && word != "L") {
            return std::nullopt;
        }
        if (i + 2 > list.size()) {
            return std::nullopt;
        }
        const auto x = number(list[i]);
        const auto y = number(list[i + 1]);
        if (!x || !y) {
            return std::nullopt;
        }
        i += 2;
        // A line with no figure open starts one there.
        if (word == "M" || !open) {
            path.moveTo(*x, *y);
            open = true;
        } else {
            path.lineTo(*x, *y);
        }
    }
    return path;
}

PathShape::PathShape(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    setImplicitSize(20, 20);
}

void PathShape::paint(QPainter* painter) {
    if (!m_path || m_path->isEmpty() || width() <= 0 || height() <= 0) {
        return;
    }
    const qreal box_w = m_view_box > 0 ? m_view_box : 1;
    const qreal box_h = view_box_height() > 0 ? view_box_height() : 1;
    qreal sx = width() / box_w;
    qreal sy = height() / box_h;
    qreal dx = 0;
    qreal dy = 0;
    if (!m_stretch) {
        // Fitted keeping the aspect ratio and centred.
        const qreal s = std::min(sx, sy);
        dx = (width() - box_w * s) / 2;
        dy = (height() - box_h * s) / 2;
        sx = s;
        sy = s;
    }
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setClipRect(QRectF(0, 0, width(), height()));
    painter->translate(dx, dy);
    painter->scale(sx, sy);
    if (m_color.alpha() > 0) {
        painter->fillPath(*m_path, m_color);
    }
    if (m_stroke_width > 0 && m_stroke_color.alpha() > 0) {
        QPen pen(m_stroke_color);
        // The stroke width is in pixels, whatever the scale.
        pen.setWidthF(m_stroke_width / std::max(sx, 0.0001));
        pen.setJoinStyle(Qt::MiterJoin);
        painter->strokePath(*m_path, pen);
    }
}

void PathShape::changed() {
    update();
    Q_EMIT shape_changed();
}

void PathShape::set_commands(const QString& commands) {
    if (commands == m_commands) {
        return;
    }
    m_commands = commands;
    m_path = parse_path_commands(commands.toStdString());
    changed();
}

void PathShape::set_view_box(qreal side) {
    if (side == m_view_box) {
        return;
    }
    m_view_box = side;
    changed();
}

void PathShape::set_view_box_height(qreal height) {
    if (height == m_view_box_height) {
        return;
    }
    m_view_box_height = height;
    changed();
}

void PathShape::set_stretch(bool stretch) {
    if (stretch == m_stretch) {
        return;
    }
    m_stretch = stretch;
    changed();
}

void PathShape::set_color(const QColor& color) {
    if (color == m_color) {
        return;
    }
    m_color = color;
    changed();
}

void PathShape::set_stroke_color(const QColor& color) {
    if (color == m_stroke_color) {
        return;
    }
    m_stroke_color = color;
    changed();
}

void PathShape::set_stroke_width(qreal width) {
    if (width == m_stroke_width) {
        return;
    }
    m_stroke_width = width;
    changed();
}

}  // namespace ui
