/*
 * Paints a symbol by using its SVG as a stencil. The setters store a value, signal the change and
 * ask for a repaint; setting the same value again does nothing. paint() draws the shape into an
 * off-screen image at the window's pixel density, thickens it when bold, replaces its colours and
 * puts the result on the item.
 */
#include "Tavrimo/screens/SymbolImage.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>

#include <cmath>

SymbolImage::SymbolImage(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setImplicitSize(pointSize_, pointSize_);
}

QString SymbolImage::resourcePath(const QString& name)
{
    return QStringLiteral(":/Tavrimo/screens/symbols/") + name + QStringLiteral(".svg");
}

void SymbolImage::setName(const QString& name)
{
    if (name == name_) {
        return;
    }
    name_ = name;
    emit nameChanged();
    update();
}

void SymbolImage::setColor(const QColor& color)
{
    if (color == color_) {
        return;
    }
    color_ = color;
    emit colorChanged();
    update();
}

void SymbolImage::setPointSize(qreal size)
{
    if (size == pointSize_) {
        return;
    }
    pointSize_ = size;
    setImplicitSize(size, size);
    emit pointSizeChanged();
    update();
}

void SymbolImage::setBold(bool bold)
{
    if (bold == bold_) {
        return;
    }
    bold_ = bold;
    emit boldChanged();
    update();
}

bool SymbolImage::exists() const { return !name_.isEmpty() && QFile::exists(resourcePath(name_)); }

void SymbolImage::paint(QPainter* painter)
{
    if (!exists() || width() <= 0 || height() <= 0) {
        return;
    }
    QSvgRenderer renderer(resourcePath(name_));
    if (!renderer.isValid()) {
        return;
    }
    // Drawn in its shape's outline, then filled with the colour where it drew.
    const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Rounded up so that a fraction keeps its pixel: 15 wide at a ratio of 1.25 is 18.75, so 19
    // pixels.
    const QSize pixels(static_cast<int>(std::ceil(width() * scale)), static_cast<int>(std::ceil(height() * scale)));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The block ends this painter before the image is drawn elsewhere.
        QPainter shape(&image);
        shape.setRenderHint(QPainter::Antialiasing);
        const QSizeF fitted = QSizeF(renderer.defaultSize()).scaled(QSizeF(pixels), Qt::KeepAspectRatio);
        const QRectF target((pixels.width() - fitted.width()) / 2, (pixels.height() - fitted.height()) / 2,
                            fitted.width(), fitted.height());
        renderer.render(&shape, target);
        if (bold_) {
            // Bold: the shape again, a third of a pixel off on each side.
            const QImage outline = image.copy();
            // In image pixels: 0.35 at a ratio of 1 and 0.7 at 2, so bold looks alike on both.
            // Drawing from the copy keeps a pass from widening what an earlier one added.
            const qreal step = 0.35 * scale;
            for (const QPointF offset : {QPointF(-step, 0), QPointF(step, 0), QPointF(0, -step), QPointF(0, step)}) {
                shape.drawImage(offset, outline);
            }
        }
        // SourceIn keeps the alpha already drawn and takes the colour from the fill: a
        // half-covered edge pixel gets the colour at half strength, and the SVG's own colours
        // vanish.
        shape.setCompositionMode(QPainter::CompositionMode_SourceIn);
        shape.fillRect(image.rect(), color_);
    }
    image.setDevicePixelRatio(scale);
    painter->drawImage(QRectF(0, 0, width(), height()), image);
}
