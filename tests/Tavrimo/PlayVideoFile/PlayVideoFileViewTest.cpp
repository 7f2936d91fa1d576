// The play-file view's C++ pieces: the thumbnail grab on files made by the ffmpeg command
// line, the fit of its picture, the time label's text, and the model's QML adapter
// announcing changes made on another thread on the Qt main thread.
#include "Tavrimo/PlayVideoFile/PlayVideoFileController.h"
#include "Tavrimo/PlayVideoFile/PlayVideoFileModel.h"
#include "Tavrimo/PlayVideoFile/PlayVideoFileModelAdapter.h"
#include "Tavrimo/PlayVideoFile/VideoThumbnail.h"

#include "tests/Tavrimo/screens/ScreenTestBench.h"
#include "tests/support/MediaTools.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace {

using tavtest::MediaFixtures;

// The recipe table for the ffmpeg command line: each entry pairs a file name with its arguments.
// join keeps the order given, which matters because ffmpeg wants the inputs first and the filter
// and encoder options after them.
MediaFixtures::Recipes recipes()
{
    const std::vector<std::string> h264{"-threads", "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    // Red for the first half second, then blue: a tenth of ten seconds in is blue.
    const auto redThenBlue = MediaFixtures::join({MediaFixtures::lavfi("color=c=red:size=160x120:rate=25:duration=0.5"),
                                                  MediaFixtures::lavfi("color=c=blue:size=160x120:rate=25:duration=9.5"),
                                                  {"-filter_complex", "[0:v][1:v]concat=n=2:v=1[v]", "-map", "[v]"}});
    // The two-colour clip is 10 s at 25 frames a second, 250 frames in all, so "-g 1000" never
    // forces a second key frame by distance. The wide clip still stores 160 x 120 pixels; setsar
    // changes only the shape they are shown in.
    return {
        {"redThenBlue.mp4", MediaFixtures::join({redThenBlue, h264})},
        {"redThenBlue.mkv", MediaFixtures::join({redThenBlue, {"-c:v", "mpeg4", "-q:v", "2", "-g", "1000"}})},
        // Pixels twice as wide as high: the picture is 320 x 120 on screen.
        {"wide.mp4", MediaFixtures::join({MediaFixtures::lavfi("color=c=green:size=160x120:rate=25:duration=1"),
                                          {"-vf", "setsar=2"}, h264})},
        {"sound.m4a", MediaFixtures::join({MediaFixtures::lavfi("sine=frequency=440:sample_rate=44100:duration=1"),
                                           {"-c:a", "aac"}})},
    };
}

// Holds the clips for the whole suite, so ffmpeg's work is done once and both tests read the same
// files. The pointer is null outside the suite's set-up and tear-down.
class VideoThumbnailTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixtures = std::make_unique<MediaFixtures>(recipes()); }
    static void TearDownTestSuite() { fixtures.reset(); }
    static std::unique_ptr<MediaFixtures> fixtures;
};
std::unique_ptr<MediaFixtures> VideoThumbnailTest::fixtures;

// The mean colour of the picture.
struct Colour {
    double red = 0, green = 0, blue = 0;
};
// Averages each channel over tightly packed RGB bytes, three to a pixel. An empty picture would
// divide zero by zero and give NaN, so the caller asserts the size first.
Colour meanColour(const VideoThumbnail::Image& image)
{
    Colour mean;
    const size_t pixels = image.rgb.size() / 3;
    for (size_t i = 0; i < pixels; ++i) {
        mean.red += image.rgb[3 * i];
        mean.green += image.rgb[3 * i + 1];
        mean.blue += image.rgb[3 * i + 2];
    }
    mean.red /= pixels;
    mean.green /= pixels;
    mean.blue /= pixels;
    return mean;
}

TEST_F(VideoThumbnailTest, TakesAFrameATenthInFittedIntoTheBounds)
{
    // Sizes follow from a box of 120 x 80. For 160 x 120 the height is the tighter limit: 80/120
    // gives 106.67 x 80, rounded to 107 x 80. The wide clip counts as 320 x 120, so the width
    // limits it: 120/320 gives 120 x 45.
    const struct {
        const char* file;
        int width, height;
        Colour colour;
    } rows[] = {
        // Long key-frame distance: the frame is decoded on past the key frame before it.
        {"redThenBlue.mp4", 107, 80, {0, 0, 255}},
        {"redThenBlue.mkv", 107, 80, {0, 0, 255}},
        {"wide.mp4", 120, 45, {0, 128, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto image = VideoThumbnail::grab((*fixtures)(row.file).string());
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, row.width);
        EXPECT_EQ(image->height, row.height);
        // Asserted, not just expected, because the mean and the QImage below both read the bytes
        // by these dimensions. 107 x 80 needs 25680 bytes, with no padding at the row ends.
        ASSERT_EQ(image->rgb.size(), static_cast<size_t>(row.width * row.height * 3));
        const Colour mean = meanColour(*image);
        // The margin of 24 leaves room for lossy coding and the YUV conversion, yet still tells
        // red from blue.
        EXPECT_NEAR(mean.red, row.colour.red, 24);
        EXPECT_NEAR(mean.green, row.colour.green, 24);
        EXPECT_NEAR(mean.blue, row.colour.blue, 24);

        const QImage picture = PlayVideoFileController::imageOf(*image);
        EXPECT_EQ(picture.size(), QSize(row.width, row.height));
        // Blue alone is enough to catch swapped channels: in the first two rows a red-blue mix-up
        // would read 0 where 255 is wanted.
        EXPECT_NEAR(qBlue(picture.pixel(row.width / 2, row.height / 2)), row.colour.blue, 24);
    }
}

TEST_F(VideoThumbnailTest, NoPictureForWhatHoldsNoVideo)
{
    const tavtest::TempDir folder("thumbnail");
    const auto text = folder / "notes.txt";
    std::ofstream(text) << "Shopping list\nmilk\n";
    const auto truncated = folder / "truncated.mp4";
    {
        // ffmpeg writes an mp4's index at the end unless told otherwise, and the recipe doesn't
        // ask for it in front. The first 600 bytes therefore start like an mp4 but don't describe
        // its frames.
        std::ifstream whole((*fixtures)("redThenBlue.mp4"), std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(whole), {});
        std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 600);
    }
    // Each way to fail must end in an empty result, not an exception: plain text, sound without
    // video, no such file, a folder, and a cut-off film.
    for (const auto& path : {text, (*fixtures)("sound.m4a"), folder / "missing.mp4", folder.path(), truncated}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(VideoThumbnail::grab(path.string()).has_value());
    }
}

TEST(VideoThumbnailFitTest, KeepsTheShapeAndNeverEnlarges)
{
    // 1920 x 1080 scales by 1/16 to 120 x 67.5, rounded up to 68. 40 x 30 already fits and stays
    // as it is. 100000 x 1 would round to a height of 0, so a side is kept at 1 at least. A zero
    // or negative side gives 0 x 0.
    const struct {
        int width, height;
        std::pair<int, int> fitted;
    } rows[] = {
        {160, 120, {107, 80}}, {1920, 1080, {120, 68}}, {1080, 1920, {45, 80}}, {40, 30, {40, 30}},
        {100000, 1, {120, 1}}, {0, 120, {0, 0}},         {160, -1, {0, 0}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(VideoThumbnail::fitted(row.width, row.height), row.fitted) << row.width << " x " << row.height;
    }
}

TEST(PlayVideoFileTimeTest, FormatsWholeSecondsAndMarksWhatCannotBeCounted)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Fractions are cut, not rounded: 59.999 stays at 59 s. Hours have no upper limit of two
    // digits. 9.3e18 lies above the largest signed 64-bit number, about 9.22e18, and is marked;
    // 9.1e18 lies below it and is still counted, with 2800 s left after the whole hours, which is
    // 46:40.
    const struct {
        double seconds;
        const char* text;
    } rows[] = {
        {0, "00:00:00"},         {3725, "01:02:05"},    {7322.99, "02:02:02"}, {59.999, "00:00:59"},
        {360000, "100:00:00"},   {nan, "--:--:--"},     {infinity, "--:--:--"}, {-infinity, "--:--:--"},
        {-1, "--:--:--"},        {1e19, "--:--:--"},    {9.3e18, "--:--:--"},
        {9.1e18, "2527777777777777:46:40"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(PlayVideoFileController::formatTime(row.seconds).toStdString(), row.text) << row.seconds;
    }
}

// The adapter over the bench's model: a field set on another thread is announced on the
// main thread, and reads as QML expects (undefined when not set, the text when set).
TEST(PlayVideoFileModelAdapterTest, AnnouncesChangesOnTheMainThread)
{
    // Qt keeps references to argc and argv, so they're declared before the application and outlive
    // it.
    int argc = 1;
    char name[] = "PlayVideoFile_view_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    auto bench = std::make_unique<screentest::ScreenTestBench>();
    PlayVideoFileModelAdapter& adapter = *bench->playVideoFileAdapter;
    PlayVideoFileModel& model = *bench->playVideoFileModel;

    EXPECT_FALSE(adapter.errorMessage().isValid());
    EXPECT_FALSE(adapter.remuxProgress().isValid());
    EXPECT_FALSE(adapter.playbackStatusText().isValid());

    QThread* announcedOn = nullptr;
    // A direct connection runs the lambda on whichever thread emits the signal. A queued one would
    // run it on the adapter's thread and so report the main thread even for a signal emitted on
    // the worker.
    QObject::connect(&adapter, &PlayVideoFileModelAdapter::errorMessageChanged, &adapter,
                     [&] { announcedOn = QThread::currentThread(); }, Qt::DirectConnection);
    QSignalSpy progress(&adapter, &PlayVideoFileModelAdapter::remuxProgressChanged);
    // The error is set before the progress, so waiting for the progress signal also covers the
    // error's announcement. The join comes before announcedOn is read, which keeps the two threads
    // from touching it at once.
    std::thread([&] {
        model.errorMessage().set(PlayVideoFileModel::kFileNotSupported);
        model.remuxProgress().set(0.4);
    }).join();
    EXPECT_EQ(announcedOn, nullptr) << "nothing is announced on the worker";
    // wait runs the main thread's event loop, which has not turned since the worker set the
    // fields; that's where the queued announcements are delivered.
    ASSERT_TRUE(progress.wait(2000));
    EXPECT_EQ(announcedOn, application.thread());
    EXPECT_EQ(adapter.errorMessage().toString().toStdString(), "Sorry, this file is not supported");
    EXPECT_DOUBLE_EQ(adapter.remuxProgress().toDouble(), 0.4);

    // The view clears both lines before a new file; a URL that is no local file is ignored.
    model.informationMessage().set(PlayVideoFileModel::kUseRemoteControl);
    adapter.clearMessages();
    // Read straight from the model with no event loop in between: clearing takes effect at once,
    // and only the announcement may come later.
    EXPECT_FALSE(model.errorMessage().get().has_value());
    EXPECT_FALSE(model.informationMessage().get().has_value());
    adapter.playFile(QUrl(QStringLiteral("https://videos.example/clip.mp4")));
    EXPECT_FALSE(model.mediaFileURL().get().has_value());

    // The bench goes while the application still exists. The adapter and model references are
    // dangling from here on.
    bench.reset();
}

} // namespace
