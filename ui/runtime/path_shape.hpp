// The vector shapes of the windows: one filled (and optionally stroked) path
// from "M x y", "L x y" and "Z" commands in a view box, painted with the
// non-zero winding rule, so that overlapping figures stay filled and a figure
// traced the other way round cuts a hole. Icons keep the view box's aspect
// ratio; the transfer charts stretch it to their box.
#pragma once

#include <optional>
#include <string_view>

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QString>

namespace ui {

// The commands as a path in view-box units; none when the text is not a list
// of M/L/Z commands with finite decimal numbers. An empty text is an empty path.
[[nodiscard]] std::optional<QPainterPath> parse_path_commands(std::string_view text);

class PathShape : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString commands READ commands WRITE set_commands NOTIFY shape_changed)
    Q_PROPERTY(qreal view_box READ view_box WRITE set_view_box NOTIFY shape_changed)
    Q_PROPERTY(qreal view_box_height READ view_box_height WRITE set_view_box_height NOTIFY shape_changed)
    Q_PROPERTY(bool stretch READ stretch WRITE set_stretch NOTIFY shape_changed)
    Q_PROPERTY(QColor color READ color WRITE set_color NOTIFY shape_changed)
    Q_PROPERTY(QColor stroke_color READ stroke_color WRITE set_stroke_color NOTIFY shape_changed)
    Q_PROPERTY(qreal stroke_width READ stroke_width WRITE set_stroke_width NOTIFY shape_changed)
    Q_PROPERTY(bool valid READ valid NOTIFY shape_changed)

public:
    explicit PathShape(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

    [[nodiscard]] QString commands() const { return m_commands; }
    void set_commands(const QString& commands);
    // The view box's width; its height follows it unless set on its own.
    [[nodiscard]] qreal view_box() const { return m_view_box; }
    void set_view_box(qreal side);
    [[nodiscard]] qreal view_box_height() const { return m_view_box_height > 0 ? m_view_box_height : m_view_box; }
    void set_view_box_height(qreal height);
    [[nodiscard]] bool stretch() const { return m_stretch; }
    void set_stretch(bool stretch);
    [[nodiscard]] QColor color() const { return m_color; }
    void set_color(const QColor& color);
    [[nodiscard]] QColor stroke_color() const { return m_stroke_color; }
    void set_stroke_color(const QColor& color);
    [[nodiscard]] qreal stroke_width() const { return m_stroke_width; }
    void set_stroke_width(qreal width);
    // False while the commands do not parse; nothing is drawn then.
    [[nodiscard]] bool valid() const { return m_path.has_value(); }

Q_SIGNALS:
    void shape_changed();

private:
    void changed();

    QString m_commands;
    std::optional<QPainterPath> m_path = QPainterPath();
    qreal m_view_box = 20;
    qreal m_view_box_height = 0;
    bool m_stretch = false;
    QColor m_color = Qt::transparent;
    QColor m_stroke_color = Qt::transparent;
    qreal m_stroke_width = 0;
};

}  // namespace ui
