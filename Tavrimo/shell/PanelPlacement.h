#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// Where the floating panel goes: hanging centred under the tray icon, its top edge at the
// icon's bottom edge; above the icon when there is no room below it (a tray at the bottom
// of the screen); without an icon geometry, kFallbackMargin pixels in from the right edge of
// the screen's available area, at its top. The panel always stays inside the available
// area (at its top-left corner when it is larger).
class PanelPlacement {
public:
    static constexpr int kFallbackMargin = 8;

    // icon: the tray icon's geometry in screen coordinates, invalid when unknown;
    // available: the available area of the screen the icon is on.
    static QPoint topLeft(const QRect& icon, const QSize& panel, const QRect& available);
};
