/*
 * Draws a named SVG resource into a Quick item; each paint loads it afresh from the current name.
 */
#include "Tavrimo/screens/AssetImage.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

AssetImage::AssetImage(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

QString AssetImage::resourcePath(const QString& name)
{
    return QStringLiteral(":/Tavrimo/screens/images/") + name + QStringLiteral(".svg");
}

void AssetImage::setName(const QString& name)
{
    if (name == name_) {
        return;
    }
    name_ = name;
    emit nameChanged();
    // Only schedules a repaint; paint() then reads the new name.
    update();
}

bool AssetImage::exists() const { return !name_.isEmpty() && QFile::exists(resourcePath(name_)); }

void AssetImage::paint(QPainter* painter)
{
    if (!exists() || width() <= 0 || height() <= 0) {
        return;
    }
    QSvgRenderer renderer(resourcePath(name_));
    if (!renderer.isValid()) {
        return;
    }
    // The largest size that fits with the aspect kept: a 24x24 image in a 100x50 item becomes
    // 50x50, drawn at x = 25, y = 0.
    const QSizeF fitted = QSizeF(renderer.defaultSize()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    painter->setRenderHint(QPainter::Antialiasing);
    renderer.render(painter, QRectF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                                    fitted.height()));
}
