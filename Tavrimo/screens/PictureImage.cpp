/*
 * Loads and paints an SVG for a Qt Quick item. setSource() opens the picture once to learn its own
 * size, and that stored size decides valid(), the implicit size and paintedRect(). paint() opens
 * the file again and draws into paintedRect(), so the rectangle QML reads is the one drawn.
 */
#include "Tavrimo/screens/PictureImage.h"

#include <QPainter>
#include <QSvgRenderer>

PictureImage::PictureImage(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setMipmap(false);
}

QString PictureImage::filePath() const
{
    // Cuts just "qrc": "qrc:/a.svg" becomes ":/a.svg", the form in which Qt opens a resource as a
    // file.
    if (source_.startsWith(QLatin1String("qrc:/"))) {
        return source_.mid(3);
    }
    return source_;
}

void PictureImage::setSource(const QString& source)
{
    if (source == source_) {
        return;
    }
    source_ = source;
    const QSvgRenderer renderer(filePath());
    // An unreadable picture leaves a default QSizeF, which is invalid, so valid() turns false.
    ownSize_ = renderer.isValid() ? QSizeF(renderer.viewBoxF().size()) : QSizeF();
    setImplicitSize(valid() ? ownSize_.width() : 0, valid() ? ownSize_.height() : 0);
    emit sourceChanged();
    emit paintedRectChanged();
    update();
}

QRectF PictureImage::paintedRect() const
{
    if (!valid() || width() <= 0 || height() <= 0) {
        return {};
    }
    // A 200 by 100 picture in a 100 by 100 item becomes 100 by 50, drawn at (0, 25).
    const QSizeF fitted = ownSize_.scaled(size(), Qt::KeepAspectRatio);
    return {(width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(), fitted.height()};
}

void PictureImage::paint(QPainter* painter)
{
    const QRectF target = paintedRect();
    if (target.isEmpty()) {
        return;
    }
    QSvgRenderer renderer(filePath());
    if (!renderer.isValid()) {
        return;
    }
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.setAspectRatioMode(Qt::KeepAspectRatio);
    renderer.render(painter, target);
}

void PictureImage::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) {
        emit paintedRectChanged();
    }
}
