// The information screens' controllers: the about screen's texts and copy, the companion
// screens' texts and store addresses, and the QR code drawn with hard module edges.
#include "Tavrimo/About/AboutController.h"
#include "Tavrimo/CompanionApps/CompanionAppController.h"
#include "Tavrimo/CompanionApps/QRCode.h"
#include "Tavrimo/CompanionApps/QRCodeImage.h"
#include "platform/Bundle.h"
#include "platform/UserDefaults.h"
#include "tests/Tavrimo/QtTestApplication.h"

#include <QClipboard>
#include <QDate>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

namespace {

// Sets bundle values for one test and puts the old ones back.
class BundleValues {
public:
    // The old values are copied before the first one is changed, so a key listed twice would still
    // get its old value back. A key that was absent is saved as null, and null is what the
    // destructor writes back.
    BundleValues(std::initializer_list<std::pair<std::string, nlohmann::json>> values)
    {
        const auto info = platform::Bundle::infoDictionary();
        for (const auto& [key, value] : values) {
            saved_.emplace_back(key, info.contains(key) ? info.at(key) : nlohmann::json());
            platform::Bundle::setInfoValue(key, value);
        }
    }
    ~BundleValues()
    {
        for (const auto& [key, value] : saved_) {
            platform::Bundle::setInfoValue(key, value);
        }
    }

private:
    std::vector<std::pair<std::string, nlohmann::json>> saved_;
};

class InfoControllers : public ::testing::Test {
protected:
    // The clipboard, the painter and the QR code item need a Qt application with GUI support, so
    // each test asks for it before its body runs.
    void SetUp() override { tavtest::qtApplication(tavtest::QtKind::Gui); }
};

TEST_F(InfoControllers, AboutVersionLineLeavesMissingOrNonTextValuesEmpty)
{
    const nlohmann::json none;
    // A number or an array counts as no text, just like a null: its place stays blank while the
    // spaces and brackets around it remain. The last row's percent signs must come through
    // unchanged and not be taken for placeholders.
    const struct {
        nlohmann::json shortVersion;
        nlohmann::json build;
        const char* line;
    } rows[] = {
        {"2.4.1", "812", "Version 2.4.1 (812)"},
        {none, "812", "Version  (812)"},
        {"2.4.1", none, "Version 2.4.1 ()"},
        {17, nlohmann::json::array(), "Version  ()"},
        {"50%@ off", "%1", "Version 50%@ off (%1)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // Declared before the controller, so the row's values are in the bundle when it is made.
        // They are put back at the end of each turn, so the next row again saves the values from
        // before the test.
        BundleValues values{{"CFBundleName", "Tavrimo"},
                            {"CFBundleShortVersionString", row.shortVersion},
                            {"CFBundleVersion", row.build}};
        AboutController about;
        EXPECT_EQ(about.appName(), QStringLiteral("Tavrimo"));
        EXPECT_EQ(about.versionString(), QString::fromUtf8(row.line));
    }
}

TEST_F(InfoControllers, AboutCopyrightNamesTheYearTheScreenWasMade)
{
    AboutController about;
    // The year is read after the controller is made, so the screen's year can lag behind it but
    // not run ahead. Made in the last second of 2030 and checked in 2031, the line may say 2030,
    // which is year - 1. Read in the other order, the test would have to allow year + 1 instead.
    const int year = QDate::currentDate().year();
    // Made just before New Year's midnight, the screen may show the year before.
    EXPECT_TRUE(about.copyrightString() == AboutController::copyrightFor(year) ||
                about.copyrightString() == AboutController::copyrightFor(year - 1))
        << about.copyrightString().toStdString();
    EXPECT_EQ(AboutController::copyrightFor(2031), QStringLiteral("Copyright © 2031 Korvane"));
}

TEST_F(InfoControllers, AboutCopyReplacesTheClipboardWithOnePlainText)
{
    BundleValues values{{"CFBundleName", "Tavrimo"}, {"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", "812"}};
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Starts the clipboard with two formats, neither of them plain text, so that anything left
    // over from the earlier content shows up in the list of formats below. The clipboard takes
    // ownership of the object, so it is not deleted here.
    auto* before = new QMimeData;
    before->setHtml(QStringLiteral("<b>earlier</b>"));
    before->setData(QStringLiteral("image/png"), QByteArray("not a picture"));
    clipboard->setMimeData(before);

    // The controller is gone when this statement ends, so the text checked below cannot depend on
    // it.
    AboutController().copyVersionInfo();

    const QMimeData* now = clipboard->mimeData();
    ASSERT_NE(now, nullptr);
    // Comparing the whole list proves both that the HTML and the picture are gone and that no
    // richer format was added with the text.
    EXPECT_EQ(now->formats(), QStringList{QStringLiteral("text/plain")});
    EXPECT_EQ(clipboard->text(), QStringLiteral("Tavrimo, Version 2.4.1 (812)"));
}

TEST_F(InfoControllers, CompanionTitlesCarryTheNameAsItIsAndTheStoreAddressIsASetting)
{
    BundleValues values{{"CFBundleName", "Tavrimo Écran 2"}};
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    // With its key removed, Android must fall back to the default address, while the iOS key holds
    // an address of the test's own. One test thus covers both paths, and the query's "&" and "="
    // must survive unescaped.
    defaults.removeObjectForKey(CompanionAppController::kAndroidStoreKey);
    defaults.setString(CompanionAppController::kIOSStoreKey, "https://store.example/ios?app=1&lang=fr");

    CompanionAppController controller;
    controller.setPlatform(CompanionAppController::Android);
    EXPECT_EQ(controller.title(), QStringLiteral("Download Tavrimo Écran 2 for your Android phone or tablet"));
    EXPECT_EQ(controller.instruction(), QStringLiteral("Scan this QR Code on your Android"));
    EXPECT_EQ(controller.storeAddress(), QString::fromLatin1(CompanionAppController::kAndroidStoreDefault));

    // The same controller is switched over, so its title, instruction and address must all follow
    // the platform and keep nothing of the Android ones.
    controller.setPlatform(CompanionAppController::IOS);
    EXPECT_EQ(controller.title(), QStringLiteral("Download Tavrimo Écran 2 for your iPhone or iPad"));
    EXPECT_EQ(controller.instruction(), QStringLiteral("Scan this QR Code with your iPhone camera"));
    EXPECT_EQ(controller.storeAddress(), QStringLiteral("https://store.example/ios?app=1&lang=fr"));
    // The defaults are shared by the whole process, so the test's address is removed before other
    // tests can read it.
    defaults.removeObjectForKey(CompanionAppController::kIOSStoreKey);
}

TEST_F(InfoControllers, QRCodeHasItsQuietZoneAndFinderPatterns)
{
    const auto code = QRCode::encode(QStringLiteral("https://play.google.com/store/apps/details?id=com.korvane.tvcompanion"));
    ASSERT_TRUE(code);
    const int q = QRCode::kQuietZone;
    // size() counts the quiet zone on both sides, so it is taken off twice to get the symbol
    // itself. A symbol of 33 modules passes the check below, as 33 - 21 = 12 divides by 4.
    const int symbol = code->size() - 2 * q;
    EXPECT_EQ((symbol - 21) % 4, 0) << "a QR symbol is 21 + 4n modules wide";
    // i runs the full length of a side and border goes inwards from its edge, so the four lookups
    // cover the four strips, corners included.
    for (int i = 0; i < code->size(); ++i) {
        for (int border = 0; border < q; ++border) {
            EXPECT_FALSE(code->isDark(i, border) || code->isDark(border, i) ||
                         code->isDark(i, code->size() - 1 - border) || code->isDark(code->size() - 1 - border, i))
                << "quiet zone at " << i << "," << border;
        }
    }
    // The three finder patterns: a dark ring of 7, a light ring, a dark 3 by 3 core.
    for (const auto& [left, top] : {std::pair{q, q}, std::pair{q + symbol - 7, q}, std::pair{q, q + symbol - 7}}) {
        for (int y = 0; y < 7; ++y) {
            for (int x = 0; x < 7; ++x) {
                // Column 0 is ring and (3, 3) is core, both dark. (1, 3) is neither, so it must be
                // light. The bottom right corner has no such pattern and is not looked at.
                const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
                const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
                EXPECT_EQ(code->isDark(left + x, top + y), ring || core) << left << "," << top << ": " << x << "," << y;
            }
        }
    }
    EXPECT_FALSE(QRCode::encode(QString()));
    // Lower-case letters need the byte mode, whose largest symbol holds fewer than 3000 of them.
    EXPECT_FALSE(QRCode::encode(QString(8000, QLatin1Char('x')))) << "too long for any symbol";
}

// Every picture the item draws is checked for its colours and, where the whole code fits
// with modules of two pixels or more (a decoder's least), read back by zbarimg.
TEST_F(InfoControllers, QRCodeImageDrawsTwoColoursInWholeModulesAtAnySize)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Wide, tall and square items, down to one of 20 pixels, which is less than the 21 modules of
    // the smallest symbol. There the code cannot fit in whole modules, and only its colours are
    // checked.
    for (const QSize size : {QSize(268, 250), QSize(57, 57), QSize(301, 173), QSize(20, 20), QSize(98, 140)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        QRCodeImage item;
        item.setSize(size);
        item.setText(QStringLiteral("https://apps.apple.com/app/korvanetv-companion/id1600000000"));
        ASSERT_TRUE(item.hasCode());
        const QRect square = item.codeRect().toRect();
        EXPECT_EQ(square.width(), square.height());

        QImage image(size, QImage::Format_ARGB32);
        // Starting from transparent pixels, any spot of the square left unpainted adds a third
        // colour to the set, and so does a blended module edge.
        image.fill(Qt::transparent);
        {
            // The inner block ends the painter before the image's pixels are read and saved.
            QPainter painter(&image);
            item.paint(&painter);
        }
        std::set<QRgb> colours;
        // The square may reach beyond a small image, and pixel() may only be asked for points
        // inside it.
        const QRect inside = square.intersected(image.rect());
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x) {
                colours.insert(image.pixel(x, y));
            }
        }
        EXPECT_EQ(colours, (std::set<QRgb>{qRgb(0, 0, 0), qRgb(255, 255, 255)}));

        // The code is encoded again just to count its modules, quiet zone included. As an example,
        // a square of 111 pixels with 37 modules gives 3 and is read back, while one of 37 pixels
        // gives 1 and is not.
        const int modulePixels = square.width() / QRCode::encode(item.text())->size();
        if (image.rect().contains(square) && modulePixels >= 2) {
            const QString file = folder.filePath(QStringLiteral("code-%1x%2.png").arg(size.width()).arg(size.height()));
            ASSERT_TRUE(image.save(file));
            QProcess zbarimg;
            zbarimg.start(QStringLiteral("zbarimg"), {QStringLiteral("--quiet"), QStringLiteral("--raw"), file});
            // This also fails when zbarimg cannot be started, so the tool must be installed: the
            // test does not skip without it.
            ASSERT_TRUE(zbarimg.waitForFinished(20000));
            // With --raw the output is the bare text without the kind of code before it, and
            // trimming takes off the line's end.
            EXPECT_EQ(zbarimg.readAllStandardOutput().trimmed().toStdString(), item.text().toStdString());
        }
    }
}

} // namespace
