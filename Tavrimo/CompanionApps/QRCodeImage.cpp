/*
 * Paints a text as a QR code. Setting the text encodes it at once, codeRect() fits the result to
 * the item, and paint() fills that rectangle module by module.
 */
#include "Tavrimo/CompanionApps/QRCodeImage.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

QRCodeImage::QRCodeImage(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    setSmooth(false);
}

void QRCodeImage::setText(const QString& text)
{
    if (text == text_) {
        return;
    }
    text_ = text;
    code_ = QRCode::encode(text_);
    emit textChanged();
    emit codeRectChanged();
    update();
}

QRectF QRCodeImage::codeRect() const
{
    if (!code_) {
        return {};
    }
    // Whole pixels per module; a module at least one pixel.
    const int side = static_cast<int>(std::floor(std::min(width(), height())));
    // An item of 300 by 200 with 29 modules gives 200 / 29 = 6 pixels each, a square of 174 at
    // left 63 and top 13.
    const int module = std::max(1, side / code_->size());
    const int drawn = module * code_->size();
    const double left = std::floor((width() - drawn) / 2.0);
    const double top = std::floor((height() - drawn) / 2.0);
    return {left, top, static_cast<double>(drawn), static_cast<double>(drawn)};
}

void QRCodeImage::paint(QPainter* painter)
{
    if (!code_) {
        return;
    }
    const QRectF square = codeRect();
    // The division is exact, because codeRect() made the width a multiple of the module count.
    const int module = static_cast<int>(square.width()) / code_->size();
    painter->setRenderHint(QPainter::Antialiasing, false);
    // The white ground covers the light modules and the quiet zone, so the loop paints dark ones
    // only.
    painter->fillRect(square, Qt::white);
    for (int y = 0; y < code_->size(); ++y) {
        for (int x = 0; x < code_->size(); ++x) {
            if (code_->isDark(x, y)) {
                painter->fillRect(QRectF(square.left() + x * module, square.top() + y * module, module, module),
                                  Qt::black);
            }
        }
    }
}

void QRCodeImage::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // A mere move leaves the rectangle as it is, since it is in the item's own coordinates.
    if (newGeometry.size() != oldGeometry.size()) {
        emit codeRectChanged();
    }
}
