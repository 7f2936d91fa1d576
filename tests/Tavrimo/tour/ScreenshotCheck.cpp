// Checks the screenshot tour's pictures: every "<screen>[-<state>].png" of the folder is a
// picture of its screen's card (the screen's content size plus the card's padding; "none":
// the progress card) with something drawn on it, and every screen has at least one.
//     screenshot_check DIR
#include "Tavrimo/WidgetView/WidgetView.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QSet>

#include <cstdio>

namespace {

// Pixels off the card's colour that make a picture count as drawn: a progress indicator's
// ring has several hundred.
constexpr long kLeastDrawn = 100;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    int faults = 0;
    QSet<QString> screens;
    const auto pictures = folder.entryInfoList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    for (const QFileInfo& file : pictures) {
        const QString screenName = file.completeBaseName().section(QLatin1Char('-'), 0, 0);
        std::optional<WidgetScreen> screen;
        if (screenName != QLatin1String("none")) {
            const auto kind = WidgetScreen::caseNamed(screenName);
            if (!kind) {
                std::fprintf(stderr, "%s: no screen is named \"%s\"\n", qPrintable(file.fileName()), qPrintable(screenName));
                ++faults;
                continue;
            }
            screen = WidgetScreen(*kind);
        }
        screens.insert(screenName);
        const QImage image(file.filePath());
        const QSize expected = WidgetView::cardSize(screen);
        if (image.size() != expected) {
            std::fprintf(stderr, "%s: %dx%d, the card is %dx%d\n", qPrintable(file.fileName()), image.width(),
                         image.height(), expected.width(), expected.height());
            ++faults;
            continue;
        }
        // Something was drawn on the card: inside the padding, some pixels differ from the
        // card's own colour (taken in the left padding, halfway down).
        const QRgb cardColour = image.pixel(WidgetView::kHorizontalPadding / 2, image.height() / 2);
        const QRect content(WidgetView::kHorizontalPadding, WidgetView::kVerticalPadding,
                            image.width() - 2 * WidgetView::kHorizontalPadding,
                            image.height() - 2 * WidgetView::kVerticalPadding);
        long drawn = 0;
        for (int y = content.top(); y <= content.bottom(); ++y) {
            for (int x = content.left(); x <= content.right(); ++x) {
                drawn += image.pixel(x, y) != cardColour;
            }
        }
        if (drawn < kLeastDrawn) {
            std::fprintf(stderr, "%s: nothing drawn on the card\n", qPrintable(file.fileName()));
            ++faults;
        }
    }
    for (WidgetScreen::Case kind : WidgetScreen::kCases) {
        if (!screens.contains(WidgetScreen::name(kind))) {
            std::fprintf(stderr, "no picture of the screen \"%s\"\n", qPrintable(WidgetScreen::name(kind)));
            ++faults;
        }
    }
    std::printf("%lld pictures checked, %d faults\n", static_cast<long long>(pictures.size()), faults);
    return faults == 0 ? 0 : 1;
}
