// The image item.
#include "ui/runtime/image_view.hpp"

#include <QPainter>

namespace ui {

ImageView::ImageView(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void ImageView::set_image(const QVariant& value) {
    const QImage image = value.canConvert<QImage>() ? value.value<QImage>() : QImage();
    if (image.cacheKey() == m_image.cacheKey()) {
        return;
    }
    m_image = image;
    remake();
}

void ImageView::set_tint(const QColor& tint) {
    if (tint == m_tint) {
        return;
    }
    m_tint = tint;
    remake();
}

void ImageView::set_keep_aspect(bool keep) {
    if (keep == m_keep_aspect) {
        return;
    }
    m_keep_aspect = keep;
    update();
    Q_EMIT image_changed();
}

void ImageView::remake() {
    if (m_image.isNull() || m_tint.alpha() == 0) {
        m_shown = m_image;
    } else {
        // The tint's colour with each pixel's alpha (times the tint's own).
        QImage source = m_image.convertToFormat(QImage::Format_RGBA8888);
        m_shown = QImage(source.size(), QImage::Format_RGBA8888);
        const int r = m_tint.red();
        const int g = m_tint.green();
        const int b = m_tint.blue();
        const int a = m_tint.alpha();
        for (int y = 0; y < source.height(); ++y) {
            const uchar* in = source.constScanLine(y);
            uchar* out = m_shown.scanLine(y);
            for (int x = 0; x < source.width(); ++x) {
                out[4 * x] = uchar(r);
                out[4 * x + 1] = uchar(g);
                out[4 * x + 2] = uchar(b);
                out[4 * x + 3] = uchar(in[4 * x + 3] * a / 255);
            }
        }
    }
    update();
    Q_EMIT image_changed();
}

void ImageView::paint(QPainter* painter) {
    if (m_shown.isNull() || width() <= 0 || height() <= 0) {
        return;
    }
    if (m_keep_aspect) {
        painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
        const QSizeF fitted = QSizeF(m_shown.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
        const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                            fitted.height());
        painter->drawImage(target, m_shown);
        return;
    }
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(QRectF(0, 0, width(), height()), m_shown);
}

}  // namespace ui
