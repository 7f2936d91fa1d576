#include "Tavrimo/shell/PanelPlacement.h"

#include <algorithm>

QPoint PanelPlacement::topLeft(const QRect& icon, const QSize& panel, const QRect& available)
{
    const int width = panel.width();
    const int height = panel.height();
    // QRect's right() and bottom() are the last pixels inside; the edges lie one beyond.
    const int areaRight = available.x() + available.width();
    const int areaBottom = available.y() + available.height();
    int x = 0;
    int y = 0;
    if (icon.isValid()) {
        x = icon.x() + icon.width() / 2 - width / 2;
        const int below = icon.y() + icon.height();
        const int above = icon.y() - height;
        const bool fitsBelow = below + height <= areaBottom;
        const bool fitsAbove = above >= available.y();
        if (fitsBelow || !fitsAbove) {
            // Below the icon; with room on neither side, on the side with more room.
            y = fitsBelow || (areaBottom - below >= icon.y() - available.y()) ? below : above;
        } else {
            y = above;
        }
    } else {
        x = areaRight - width - kFallbackMargin;
        y = available.y();
    }
    x = std::max(available.x(), std::min(x, areaRight - width));
    y = std::max(available.y(), std::min(y, areaBottom - height));
    return {x, y};
}
