/*
 * Sets up the tray panel's window and brings it to the front on request.
 */
#include "Tavrimo/shell/KeyablePanel.h"

#include "platform/AppDelegate.h"
#include "platform/WindowManagerHints.h"

#include <QColor>
#include <QGuiApplication>
#include <QSurfaceFormat>

KeyablePanel::KeyablePanel()
{
    QSurfaceFormat surface = format();
    // Asked for before the native window exists; without alpha bits the transparent background
    // could be drawn opaque.
    surface.setAlphaBufferSize(8);
    setFormat(surface);
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setColor(Qt::transparent);
    setTitle(QString::fromStdString(platform::AppDelegate::applicationName()));
    setResizeMode(QQuickView::SizeRootObjectToView);
    resize(kInitialSize);
}

void KeyablePanel::bringToFront()
{
    // The hint goes on before show(), while the window is still unmapped; winId() creates the
    // native window if needed.
    if (!isVisible() && QGuiApplication::platformName() == QLatin1String("xcb")) {
        // A panel of the tray, not a window of its own in task bars and pagers.
        platform::WindowManagerHints::skipTaskbarAndPager(static_cast<uint32_t>(winId()));
    }
    show();
    raise();
    requestActivate();
}
