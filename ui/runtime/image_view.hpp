// An image the controller made, shown in the markup: the pieces bar's layers
// (one pixel high strips stretched over the bar, each pixel a hard-edged
// stripe, tinted with one colour that keeps each pixel's alpha) and the peers'
// flags (fitted into their box, keeping their shape). A null image, or
// anything that is not an image, shows nothing.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QVariant>

namespace ui {

class ImageView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant image READ image WRITE set_image NOTIFY image_changed)
    // Transparent: the image's own colours.
    Q_PROPERTY(QColor tint READ tint WRITE set_tint NOTIFY image_changed)
    // Fit inside the box keeping the aspect ratio, smoothly; else stretch, pixel by pixel.
    Q_PROPERTY(bool keep_aspect READ keep_aspect WRITE set_keep_aspect NOTIFY image_changed)

public:
    explicit ImageView(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

    [[nodiscard]] QVariant image() const { return QVariant::fromValue(m_image); }
    void set_image(const QVariant& image);
    [[nodiscard]] const QImage& shown_image() const { return m_image; }
    [[nodiscard]] QColor tint() const { return m_tint; }
    void set_tint(const QColor& tint);
    [[nodiscard]] bool keep_aspect() const { return m_keep_aspect; }
    void set_keep_aspect(bool keep);

Q_SIGNALS:
    void image_changed();

private:
    void remake();

    QImage m_image;
    QImage m_shown;  // tinted once per change, not per frame
    QColor m_tint = Qt::transparent;
    bool m_keep_aspect = false;
};

}  // namespace ui
