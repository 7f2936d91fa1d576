#pragma once

#include "platform/WindowList.h"

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

class QQmlEngine;

// The source picker's window icons for QML: "image://windowicons/<window number>" is the
// icon of that listed window redrawn into a 16 × 16 point image (the whole icon scaled into
// the square). The mirror screen publishes the icons of the windows it lists; a window
// without an icon, or no longer listed, gives an empty image.
class WindowIconProvider final : public QQuickImageProvider {
public:
    static constexpr const char* kProviderId = "windowicons";
    static constexpr int kSide = 16;

    WindowIconProvider();

    // Adds the provider to the engine, once per engine.
    static void installIn(QQmlEngine& engine);
    // The address of a window's icon.
    static QString url(int64_t windowNumber);
    // The icons of the windows listed now (by window number), replacing the earlier ones.
    static void publish(const std::map<int64_t, platform::WindowIcon>& icons);
    // A window's icon at the picker's size.
    static QImage menuImage(const platform::WindowIcon& icon);

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

private:
    static std::mutex& mutex();
    static std::map<int64_t, QImage>& images();
};
