/*
 * Serves window icons to QML from a process-wide map of ready images keyed by window number.
 * publish redraws the platform's icons and swaps the whole map in; requestImage parses a number,
 * looks it up and scales the result if asked. Map and mutex are static, so each provider installed
 * in an engine serves the same icons, and both sides lock because Qt Quick may request images off
 * the main thread.
 */
#include "Tavrimo/MirrorScreen/WindowIconProvider.h"

#include <QPainter>
#include <QQmlEngine>

WindowIconProvider::WindowIconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

void WindowIconProvider::installIn(QQmlEngine& engine)
{
    if (!engine.imageProvider(QString::fromLatin1(kProviderId))) {
        engine.addImageProvider(QString::fromLatin1(kProviderId), new WindowIconProvider);
    }
}

QString WindowIconProvider::url(int64_t windowNumber)
{
    return QStringLiteral("image://%1/%2").arg(QString::fromLatin1(kProviderId)).arg(windowNumber);
}

std::mutex& WindowIconProvider::mutex()
{
    static std::mutex lock;
    return lock;
}

std::map<int64_t, QImage>& WindowIconProvider::images()
{
    static std::map<int64_t, QImage> published;
    return published;
}

QImage WindowIconProvider::menuImage(const platform::WindowIcon& icon)
{
    QImage menuIcon(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    menuIcon.fill(Qt::transparent);
    const size_t pixels = static_cast<size_t>(icon.width) * icon.height;
    // A 32 × 32 icon needs 1024 values; with fewer, QImage would read past the vector, so the
    // blank square is returned.
    if (icon.width == 0 || icon.height == 0 || icon.argb.size() < pixels) {
        return menuIcon;
    }
    // The icon's rows as they are (non-premultiplied ARGB), copied: the vector may go.
    const QImage source(reinterpret_cast<const uchar*>(icon.argb.data()), static_cast<int>(icon.width),
                        static_cast<int>(icon.height), static_cast<qsizetype>(icon.width) * 4, QImage::Format_ARGB32);
    QPainter painter(&menuIcon);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QRect(0, 0, kSide, kSide), source.copy());
    return menuIcon;
}

void WindowIconProvider::publish(const std::map<int64_t, platform::WindowIcon>& icons)
{
    std::map<int64_t, QImage> made;
    for (const auto& [number, icon] : icons) {
        made.emplace(number, menuImage(icon));
    }
    // Locked only after all icons are drawn, so requests wait for a move and not for the painting.
    std::lock_guard lock(mutex());
    images() = std::move(made);
}

QImage WindowIconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize)
{
    bool isNumber = false;
    // Whatever follows a question mark is ignored: "42?3" looks up window 42.
    const int64_t number = id.section(QLatin1Char('?'), 0, 0).toLongLong(&isNumber);
    QImage image;
    if (isNumber) {
        std::lock_guard lock(mutex());
        const auto found = images().find(number);
        if (found != images().end()) {
            image = found->second;
        }
    }
    if (!image.isNull() && requestedSize.isValid() && requestedSize != image.size()) {
        image = image.scaled(requestedSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (size) {
        *size = image.size();
    }
    return image;
}
