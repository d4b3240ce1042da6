// The height a window's body may take on its screen: 100000 (no limit) until
// the window controller places the window.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace ui {

class ScreenLimit : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a window's globals make it")
    Q_PROPERTY(qreal max_height READ max_height WRITE set_max_height NOTIFY max_height_changed)

public:
    static constexpr qreal unlimited = 100000;

    explicit ScreenLimit(QObject* parent = nullptr) : QObject(parent) {}

    [[nodiscard]] qreal max_height() const { return m_max_height; }
    void set_max_height(qreal height);

Q_SIGNALS:
    void max_height_changed();

private:
    qreal m_max_height = unlimited;
};

}  // namespace ui
