/*
 * Paints a picture held in memory. The setters store a value, ask for a repaint and then signal;
 * paint() runs later and reads what they stored.
 */
#include "Tavrimo/PlayVideoFile/ThumbnailImage.h"

#include <QPainter>
#include <QPainterPath>

ThumbnailImage::ThumbnailImage(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void ThumbnailImage::setImage(const QImage& image)
{
    // No test for an equal picture, unlike the radius: each call repaints and signals.
    image_ = image;
    setImplicitSize(image_.width(), image_.height());
    update();
    Q_EMIT imageChanged();
}

void ThumbnailImage::setRadius(qreal radius)
{
    if (radius == radius_) {
        return;
    }
    radius_ = radius;
    update();
    Q_EMIT radiusChanged();
}

void ThumbnailImage::paint(QPainter* painter)
{
    if (image_.isNull() || width() <= 0 || height() <= 0) {
        return;
    }
    // A 120 x 80 picture in a 200 x 200 item becomes 200 x 133.3, starting at y = 33.3.
    const QSizeF fitted = QSizeF(image_.size()).scaled(size(), Qt::KeepAspectRatio);
    const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height());
    QPainterPath clip;
    clip.addRoundedRect(target, radius_, radius_);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setClipPath(clip);
    painter->drawImage(target, image_);
}
