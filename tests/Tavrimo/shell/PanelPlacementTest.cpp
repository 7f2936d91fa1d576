#include "Tavrimo/shell/PanelPlacement.h"

#include <gtest/gtest.h>

TEST(PanelPlacement, HangsUnderTheIconAndStaysOnTheScreen)
{
    const QSize panel(348, 422);
    struct Case {
        const char* name;
        QRect icon;
        QSize panel;
        QRect available;
        QPoint topLeft;
    };
    const Case cases[] = {
        // A tray at the top: centred under the icon, top edge at its bottom edge.
        {"tray at the top", QRect(1000, 0, 24, 24), panel, QRect(0, 24, 1920, 1056), QPoint(1012 - 174, 24)},
        // Near the right edge the panel keeps to the screen.
        {"top right corner", QRect(1896, 0, 24, 24), panel, QRect(0, 24, 1920, 1056), QPoint(1920 - 348, 24)},
        // A tray at the bottom: above the icon.
        {"tray at the bottom", QRect(1000, 1056, 24, 24), panel, QRect(0, 0, 1920, 1056), QPoint(838, 1056 - 422)},
        {"bottom left corner", QRect(0, 1056, 24, 24), panel, QRect(0, 0, 1920, 1056), QPoint(0, 634)},
        // No icon geometry: 8 pixels in from the right edge of the work area, at its top.
        {"no tray geometry", QRect(), panel, QRect(0, 30, 1920, 1050), QPoint(1920 - 348 - 8, 30)},
        {"no tray, second screen", QRect(), panel, QRect(1920, 0, 1280, 1024), QPoint(1920 + 1280 - 348 - 8, 0)},
        // Room on neither side of the icon: on the side with more room, kept on the screen.
        {"little room, more below", QRect(600, 200, 24, 24), panel, QRect(0, 0, 1280, 600), QPoint(438, 600 - 422)},
        {"little room, more above", QRect(600, 400, 24, 24), panel, QRect(0, 0, 1280, 600), QPoint(438, 0)},
        // A panel larger than the work area starts at its top-left corner.
        {"larger than the screen", QRect(600, 0, 24, 24), QSize(2000, 2000), QRect(0, 24, 1280, 776), QPoint(0, 24)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PanelPlacement::topLeft(c.icon, c.panel, c.available), c.topLeft);
    }
}
