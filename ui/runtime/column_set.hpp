// The column geometry of one list: the header titles, one width per column,
// each column's left edge and their sum. The window controller applies the
// stored or starting widths; a header drag changes one width in place.
#pragma once

#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QStringList>
#include <QVariantList>

namespace ui {

class ColumnSet : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a window's globals make it")
    Q_PROPERTY(QStringList titles READ titles NOTIFY columns_changed)
    Q_PROPERTY(QVariantList widths READ widths NOTIFY widths_changed)
    Q_PROPERTY(QVariantList offsets READ offsets NOTIFY widths_changed)
    Q_PROPERTY(qreal total_width READ total_width NOTIFY widths_changed)
    // Room the list's content keeps right of its last column.
    Q_PROPERTY(qreal extra_width READ extra_width CONSTANT)

public:
    // The narrowest a drag makes a column.
    static constexpr qreal min_width = 40;

    explicit ColumnSet(qreal extra_width = 0, QObject* parent = nullptr)
        : QObject(parent), m_extra_width(extra_width) {}

    [[nodiscard]] QStringList titles() const { return m_titles; }
    [[nodiscard]] QVariantList widths() const;
    [[nodiscard]] QVariantList offsets() const;
    [[nodiscard]] qreal total_width() const { return m_total; }
    [[nodiscard]] qreal extra_width() const { return m_extra_width; }
    [[nodiscard]] const std::vector<qreal>& width_values() const { return m_widths; }
    // A column the model does not have is 0 wide.
    Q_INVOKABLE qreal width_of(int column) const;

    // Titles and widths together, in one step (start-up, language change, reset).
    void apply(const QStringList& titles, std::vector<qreal> widths);
    // A drag's live width: the total follows by the difference.
    Q_INVOKABLE void set_width(int column, qreal width);

Q_SIGNALS:
    void columns_changed();
    void widths_changed();

private:
    void recompute();

    QStringList m_titles;
    std::vector<qreal> m_widths;
    std::vector<qreal> m_offsets;
    qreal m_total = 0;
    qreal m_extra_width = 0;
};

}  // namespace ui
