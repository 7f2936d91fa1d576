// The screens' kit: every symbol and image the screens name is in the set and draws, and a
// symbol takes its colour.
#include "Tavrimo/screens/PictureImage.h"
#include "Tavrimo/screens/SymbolImage.h"

#include "tests/Tavrimo/QtTestApplication.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>

#include <gtest/gtest.h>

namespace {

// Initialised at namespace scope, so the call is made before a test body runs.
const bool qtApplicationForScreenKitTest = tavtest::makeQtApplicationBeforeTests(tavtest::QtKind::Gui);

// The share of the image's pixels that are drawn (not transparent).
double drawnShare(const QString& resource, QSize size)
{
    QSvgRenderer renderer(resource);
    if (!renderer.isValid()) {
        // A resource that is missing or not valid SVG counts as nothing drawn, so the callers'
        // lower bounds fail for it.
        return 0;
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined content; without the fill, leftover memory would count as drawn
    // pixels.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    // Ends painting before the pixels are read.
    painter.end();
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            drawn += qAlpha(image.pixel(x, y)) > 0;
        }
    }
    // For a 48 × 48 image this divides by 2304, so a share of 0.03 stands for about 69 pixels.
    return double(drawn) / (size.width() * size.height());
}

TEST(ScreenKit, EveryNamedSymbolAndImageIsInTheSetAndDraws)
{
    const char* symbols[] = {"xmark.circle",  "info.circle",  "ellipsis.circle",
                             "chevron.down",  "checkmark",    "arrow.clockwise",
                             "display",       "macwindow",    "rectangle.dashed.badge.record",
                             "square.and.arrow.down", "play.fill", "pause.fill", "stop.fill"};
    for (const char* name : symbols) {
        SCOPED_TRACE(name);
        const QString resource = SymbolImage::resourcePath(QString::fromLatin1(name));
        ASSERT_TRUE(QFile::exists(resource));
        const double share = drawnShare(resource, {48, 48});
        // The two bounds catch an empty picture and a filled square: of 2304 pixels, at least 70
        // and at most 2073 may be drawn.
        EXPECT_GT(share, 0.03);
        EXPECT_LT(share, 0.9);
    }
    const struct {
        const char* name;
        QSize size; // as the screens show it
    } images[] = {
        {"tv", {24, 24}},         {"Android", {24, 24}},         {"Cast", {24, 24}},
        {"baseline_receiver", {24, 24}}, {"info-blue", {24, 24}}, {"installinBrowserIcon", {20, 12}},
        {"rokuInstructionImage1", {270, 170}}, {"rokuInstructionImage2", {270, 170}},
        {"rokuInstructionImage3", {270, 170}},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.name);
        const QString resource = QStringLiteral(":/Tavrimo/screens/images/") + image.name + QStringLiteral(".svg");
        ASSERT_TRUE(QFile::exists(resource));
        // Drawn at its size without distortion: its own proportions are the screen's.
        const QSize own = QSvgRenderer(resource).defaultSize();
        // Compares width to height rather than sizes, since an SVG scales: 270 × 170 gives about
        // 1.59, and a picture may differ from that by 0.1.
        EXPECT_NEAR(double(own.width()) / own.height(), double(image.size.width()) / image.size.height(), 0.1);
        // Drawn at twice the shown size, so that the small ones have enough pixels to judge: 20 ×
        // 12 becomes 40 × 24, or 960 pixels.
        EXPECT_GT(drawnShare(resource, image.size * 2), 0.03);
    }
}

TEST(ScreenKit, ASymbolIsDrawnInItsColourOnlyAndThickerWhenBold)
{
    SymbolImage symbol;
    symbol.setName(QStringLiteral("xmark.circle"));
    symbol.setColor(QColor(200, 30, 40));
    symbol.setPointSize(32);
    EXPECT_TRUE(symbol.exists());
    EXPECT_EQ(symbol.implicitWidth(), 32);
    // Makes the item as large as the image, so one unit of the item is one pixel.
    symbol.setSize(QSizeF(32, 32));
    QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    symbol.paint(&painter);
    painter.end();
    int drawn = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Looks at opaque pixels alone; at smoothed edges the premultiplied format rounds the
            // colour, and an exact comparison would fail there.
            if (pixel.alpha() == 255) {
                ++drawn;
                EXPECT_EQ(pixel.rgb(), QColor(200, 30, 40).rgb()) << x << "," << y;
            }
        }
    }
    // Without this, a symbol that drew nothing would pass the colour check, as the loop would have
    // compared no pixel.
    EXPECT_GT(drawn, 20);

    // Bold: the same symbol, with more of its square drawn.
    const auto drawnPixels = [&symbol](bool bold) {
        symbol.setBold(bold);
        QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        symbol.paint(&painter);
        painter.end();
        int count = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                // Counts pixels that are at least about half covered, so faint edge pixels don't
                // decide the comparison.
                count += qAlpha(image.pixel(x, y)) > 127;
            }
        }
        return count;
    };
    const int regular = drawnPixels(false);
    // Asks for more than a quarter extra: with 100 regular pixels, bold needs at least 126.
    EXPECT_GT(drawnPixels(true), regular * 5 / 4);

    // Uses the symbol that has just been drawn, so exists() has to follow the new name and not
    // keep the earlier answer.
    symbol.setName(QStringLiteral("no.such.symbol"));
    EXPECT_FALSE(symbol.exists());
}

TEST(ScreenKit, APictureKeepsItsProportionsAndColoursInTheRoomItIsGiven)
{
    const QString resource = QStringLiteral("/Tavrimo/screens/images/rokuInstructionImage1.svg");
    // The proportions come from the file itself, so the expectations hold if the picture is
    // redrawn at another size.
    const QSize own = QSvgRenderer(QStringLiteral(":") + resource).defaultSize();
    const struct {
        QString source;
        QSizeF item;
    } rows[] = {
        {QStringLiteral("qrc:") + resource, {300, 100}}, // wide room: full height, centred across
        {QStringLiteral(":") + resource, {120, 300}},    // tall room: full width, centred down
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.source.toStdString());
        PictureImage picture;
        picture.setSource(row.source);
        ASSERT_TRUE(picture.valid());
        EXPECT_EQ(QSizeF(picture.implicitWidth(), picture.implicitHeight()), QSizeF(own));
        picture.setSize(row.item);
        const QRectF painted = picture.paintedRect();
        EXPECT_NEAR(painted.width() / painted.height(), double(own.width()) / own.height(), 0.01);
        // At least one side fills the room. With proportions near 1.59, a 300 × 100 room gives a
        // picture about 159 × 100, and a 120 × 300 room one about 120 × 76.
        EXPECT_TRUE(qFuzzyCompare(painted.width(), row.item.width()) || qFuzzyCompare(painted.height(), row.item.height()));
        EXPECT_NEAR(painted.center().x(), row.item.width() / 2, 0.01);
        EXPECT_NEAR(painted.center().y(), row.item.height() / 2, 0.01);

        QImage image(row.item.toSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        picture.paint(&painter);
        painter.end();
        QSet<QRgb> colours;
        int outside = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(image.pixel(x, y)) == 255) {
                    colours.insert(image.pixel(x, y));
                    // Tests the middle of the pixel against the painted area grown by one unit on
                    // each side, which leaves room for edges that fall between pixels.
                    outside += !painted.adjusted(-1, -1, 1, 1).contains(QPointF(x + 0.5, y + 0.5));
                }
            }
        }
        EXPECT_EQ(outside, 0);
        // More than two opaque colours show that the picture isn't tinted in a single colour as a
        // symbol is.
        EXPECT_GT(colours.size(), 2) << "drawn in its own colours";
    }

    // A source that can't be loaded leaves the item without a natural size or painted area, even
    // though it was given room.
    PictureImage missing;
    missing.setSource(QStringLiteral("qrc:/Tavrimo/screens/images/no-such-picture.svg"));
    missing.setSize({50, 50});
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(missing.implicitWidth(), 0);
    EXPECT_TRUE(missing.paintedRect().isEmpty());
}

} // namespace
