// The X11 layer against a real X server (Xvfb started by each test).
#include "platform/DisplayConfiguration.h"
#include "platform/DisplayReconfigurationObserver.h"
#include "platform/DisplayStream.h"
#include "platform/PixelTransfer.h"
#include "platform/WindowCapture.h"
#include "platform/WindowList.h"
#include "tests/support/X11TestClient.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using platform::BGRAImageView;
using platform::DisplayStream;
using platform::PixelRect;

namespace {

struct YUV {
    int y, u, v;
};

// Video-range BT.601, as the encoders' streams are described.
YUV expectedYUV(int r, int g, int b)
{
    // The coefficients are scaled for inputs of 0 to 255. Those for y add up to 219, so black
    // gives 16 and white 235; u and v swing at most 112 either way around 128. Pure red, for
    // example, gives 81, 90, 240.
    return {static_cast<int>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)),
            static_cast<int>(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255)),
            static_cast<int>(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255))};
}

// Gives each test its own X server, created in SetUp and destroyed with the fixture. Streams,
// clients and captures local to a test body are therefore gone before the server is.
class X11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Decided before the server is created. After a skip or a failed assertion in SetUp,
        // GoogleTest does not run the test body, so display() is not reached with x_ still empty.
        if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        x_.emplace();
        ASSERT_TRUE(x_->ok()) << x_->error();
    }
    const std::string& display() const { return x_->displayName(); }

    // Waits (up to 10 s) for a shown window with this name.
    std::optional<platform::WindowInfo> waitForWindow(const std::string& name)
    {
        for (int i = 0; i < 200; ++i) {
            for (const auto& window : platform::WindowList::windows(display())) {
                // A window without a width is passed over and looked for again in the next round.
                if (window.name == name && window.width > 0) {
                    return window;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    std::optional<tavtest::XvfbServer> x_;
};

TEST_F(X11Test, DisplaysAreListedWithSizeNameAndMainDisplay)
{
    const auto displays = platform::DisplayConfiguration::displays(display());
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].width, 1920u);
    EXPECT_EQ(displays[0].height, 1080u);
    EXPECT_EQ(displays[0].outputName, "screen");
    EXPECT_EQ(displays[0].productName, ""); // Xvfb's output carries no EDID
    EXPECT_EQ(displays[0].backingScaleFactor, 1.0);
    EXPECT_EQ(platform::DisplayConfiguration::mainDisplayID(display()), displays[0].displayID);
    EXPECT_TRUE(platform::DisplayConfiguration::display(displays[0].displayID, display()).has_value());
    // The server has a single display, so the next number belongs to none and the lookup must come
    // back empty.
    EXPECT_FALSE(platform::DisplayConfiguration::display(displays[0].displayID + 1, display()).has_value());
    // With no server under that name, the result is an empty list.
    EXPECT_TRUE(platform::DisplayConfiguration::displays(":9999").empty());
}

TEST_F(X11Test, DisplayIsNamedByTheProductNameOfItsEDID)
{
    tavtest::X11TestClient client(display());
    ASSERT_TRUE(client.ok());
    // The EDID is put on the server's output first; the listing after it must pick up the product
    // name while the output keeps its own name.
    ASSERT_TRUE(client.setOutputEDID("screen", tavtest::X11TestClient::edidWithProductName("KRV Studio 27")));
    const auto displays = platform::DisplayConfiguration::displays(display());
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].productName, "KRV Studio 27");
    EXPECT_EQ(displays[0].outputName, "screen");
}

TEST_F(X11Test, WindowsCarryOwnerTypeAndIcon)
{
    tavtest::X11TestClient client(display());
    ASSERT_TRUE(client.ok());
    // Two icons, 2×1 and 1×1: the larger is taken.
    const std::vector<uint32_t> icon = {2, 1, 0xff112233, 0x80445566, 1, 1, 0xffffffff};
    const uint32_t classed = client.createWindow({.name = "classed", .wmClass = "Krvnedit", .icon = icon});
    const uint32_t plain = client.createWindow({.name = "plain"});
    const uint32_t tool = client.createWindow({.name = "palette", .windowType = "_NET_WM_WINDOW_TYPE_UTILITY"});
    const uint32_t normal = client.createWindow({.name = "normal", .windowType = "_NET_WM_WINDOW_TYPE_NORMAL"});
    std::map<uint32_t, platform::WindowInfo> byID;
    for (int i = 0; i < 200 && byID.size() < 4; ++i) {
        // Cleared in each round, so the four windows must appear together in one listing. The loop
        // gives up after about four seconds.
        byID.clear();
        for (const auto& window : platform::WindowList::windows(display())) {
            byID[window.windowID] = window;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(byID.size(), 4u);
    EXPECT_EQ(byID[classed].ownerName, "Krvnedit");
    // The test client lives in this process, so its windows carry this process's ID.
    EXPECT_EQ(byID[classed].processID, static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(byID[classed].icon.has_value());
    EXPECT_EQ(*byID[classed].icon, (platform::WindowIcon{2, 1, {0xff112233, 0x80445566}}));
    // Without a class, the process's own name.
    EXPECT_EQ(byID[plain].ownerName, platform::WindowList::processName(static_cast<uint32_t>(::getpid())));
    EXPECT_FALSE(byID[plain].ownerName.empty());
    EXPECT_FALSE(byID[plain].icon.has_value());
    EXPECT_EQ(byID[plain].layer, 0);
    EXPECT_EQ(byID[plain].windowType, "");
    EXPECT_EQ(byID[tool].windowType, "_NET_WM_WINDOW_TYPE_UTILITY");
    // A utility window is placed one layer above normal windows and windows without a type.
    EXPECT_EQ(byID[tool].layer, 1);
    EXPECT_EQ(byID[normal].layer, 0);
}

TEST(WindowListTest, IconIsTheLargestThatFitsAndMalformedEntriesEndTheReading)
{
    using platform::WindowIcon;
    const uint32_t big = platform::WindowList::kMaximumIconSide + 1;
    // One entry a single pixel wider than the limit: its two size words, then big pixels of value
    // 7.
    std::vector<uint32_t> oversized = {big, 1};
    oversized.resize(2 + big, 7);
    struct Case {
        const char* what;
        std::vector<uint32_t> value;
        std::optional<WindowIcon> icon;
    };
    // An entry whose size is zero or runs past the data ends the reading, but icons found before
    // it still count: {1, 1, 5} survives the 100 x 100 claim with three pixels left, while the
    // icon after a zero width is not reached. 0x10000 x 0x10000 is 2^32, which wraps to 0 in 32
    // bits, so the pixel count needs a wider type.
    const std::vector<Case> cases = {
        {"empty", {}, std::nullopt},
        {"a lone size", {1, 1}, std::nullopt},
        {"larger later", {1, 1, 5, 2, 1, 6, 7}, WindowIcon{2, 1, {6, 7}}},
        {"larger first", {2, 1, 6, 7, 1, 1, 5}, WindowIcon{2, 1, {6, 7}}},
        {"claims more than it holds", {1, 1, 5, 100, 100, 1, 2, 3}, WindowIcon{1, 1, {5}}},
        {"zero width", {0, 4, 1, 1, 9}, std::nullopt},
        {"size overflowing 32 bits", {0x10000, 0x10000, 1}, std::nullopt},
        {"only oversized: the smallest of them", oversized, WindowIcon{big, 1, std::vector<uint32_t>(big, 7)}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::WindowList::iconFromProperty(c.value.data(), c.value.size()), c.icon) << c.what;
    }
    // An icon within the limit wins over an oversized one, even though it is smaller and comes
    // later.
    std::vector<uint32_t> mixed = oversized;
    mixed.insert(mixed.end(), {1, 1, 3});
    EXPECT_EQ(platform::WindowList::iconFromProperty(mixed.data(), mixed.size()), (WindowIcon{1, 1, {3}}));
}

TEST(DisplayConfigurationTest, ScaleFactorAndEDIDProductName)
{
    struct Case {
        uint32_t w, h, mmW, mmH;
        double scale;
    };
    // Density is pixels x 25.4 / millimetres: 3840 over 344 mm is about 284 dpi and gives 2.0,
    // while the same pixels over 1209 mm are about 81 dpi and give 1.0. 1920 over 200 mm is dense
    // at about 244 dpi but has too few rows. A size of 0 mm must not be divided by.
    for (const Case& c : std::vector<Case>{{1920, 1080, 508, 286, 1.0},   // 96 dpi
                                           {3840, 2160, 344, 194, 2.0},   // 14" 4K
                                           {2560, 1600, 286, 179, 2.0},   // 13" laptop
                                           {2560, 1080, 0, 0, 1.0},       // unknown size
                                           {1920, 1080, 200, 113, 1.0},   // dense but fewer than 1200 rows
                                           {3840, 2160, 1209, 680, 1.0}}) { // 55" TV
        EXPECT_EQ(platform::DisplayConfiguration::scaleFactorForDisplay(c.w, c.h, c.mmW, c.mmH), c.scale)
            << c.w << "x" << c.h << " " << c.mmW << "mm";
    }
    std::vector<uint8_t> edid(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header, header + 8, edid.begin());
    const std::string name = "DELL U2720Q\n  ";
    // The second 18-byte descriptor starts at byte 72. Its byte 3 holds the tag FC for a product
    // name and the text starts at byte 5; the newline ends the name, so neither it nor the padding
    // is returned.
    edid[72 + 3] = 0xFC; // second descriptor
    std::copy(name.begin(), name.end(), edid.begin() + 72 + 5);
    EXPECT_EQ(platform::DisplayConfiguration::productNameFromEDID(edid), "DELL U2720Q");
    // With the fixed header broken, the name is no longer read although its descriptor is still in
    // place.
    edid[0] = 0x01;
    EXPECT_EQ(platform::DisplayConfiguration::productNameFromEDID(edid), "");
    EXPECT_EQ(platform::DisplayConfiguration::productNameFromEDID({}), "");
}

TEST_F(X11Test, DisplayStreamDeliversTheRootColourUntilStopped)
{
    ASSERT_EQ(x_->run({"xsetroot", "-solid", "#3366cc"}), 0);
    // The callback refers to these variables from the stream's thread. They are declared before
    // the stream, so the stream is destroyed first, also when an assertion leaves the test early.
    std::mutex mutex;
    std::condition_variable arrived;
    int frames = 0;
    int stoppedCalls = 0;
    int framesAfterStop = 0;
    std::vector<uint8_t> firstPixel;
    auto stream = DisplayStream::create(
        platform::DisplayConfiguration::mainDisplayID(display()), "TestStream", {true, 33ms},
        [&](DisplayStream::Status status, const BGRAImageView* frame, uint64_t) {
            std::lock_guard lock(mutex);
            if (status == DisplayStream::Status::Stopped) {
                ++stoppedCalls;
            } else if (stoppedCalls > 0) {
                // Any call other than Stopped that arrives after it lands here, and the test
                // expects none.
                ++framesAfterStop;
            } else if (frame && frame->width == 1920 && frame->height == 1080) {
                if (firstPixel.empty()) {
                    // Row 10, byte 40 is the pixel in column 10 at four bytes each. Three bytes
                    // are kept, in the order blue, green, red, so #3366cc is expected as cc, 66,
                    // 33.
                    firstPixel.assign(frame->data + 10 * frame->bytesPerRow + 40, frame->data + 10 * frame->bytesPerRow + 43);
                }
                ++frames;
            }
            arrived.notify_all();
        },
        display());
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->start());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return frames >= 3; }));
        EXPECT_EQ(firstPixel, (std::vector<uint8_t>{0xcc, 0x66, 0x33}));
    }
    // The scope above has released the mutex by now. The callback needs it to record Stopped, so
    // stopping while holding it could block both sides.
    EXPECT_TRUE(stream->stop());
    // Leaves time for a stray frame or a second Stopped call to show up before the counts are
    // checked.
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(stoppedCalls, 1);
    EXPECT_EQ(framesAfterStop, 0);
}

TEST_F(X11Test, ARequestedPictureShowsTheScreenAsItIsWhenAsked)
{
    // Left to its timer the stream would read the next picture ten seconds on.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<uint8_t>> pixels;
    // The interval of ten seconds is twice the longest wait below, so after the first picture, one
    // that arrives in time was sent because it was requested.
    auto stream = DisplayStream::create(
        platform::DisplayConfiguration::mainDisplayID(display()), "TestStream", {false, 10s},
        [&](DisplayStream::Status status, const BGRAImageView* frame, uint64_t) {
            // Calls without a complete picture, such as the one for the stop, must not add to the
            // count that waitFor relies on.
            if (status != DisplayStream::Status::FrameComplete || !frame) {
                return;
            }
            std::lock_guard lock(mutex);
            pixels.emplace_back(frame->data + 10 * frame->bytesPerRow + 40, frame->data + 10 * frame->bytesPerRow + 43);
            arrived.notify_all();
        },
        display());
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->start());
    const auto waitFor = [&](size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 5s, [&] { return pixels.size() >= count; });
    };
    ASSERT_TRUE(waitFor(1)) << "the stream's first picture";
    for (const auto& [colour, bgr] : {std::pair{"#3366cc", std::vector<uint8_t>{0xcc, 0x66, 0x33}},
                                      std::pair{"#cc3311", std::vector<uint8_t>{0x11, 0x33, 0xcc}}}) {
        ASSERT_EQ(x_->run({"xsetroot", "-solid", colour}), 0);
        size_t asked = 0;
        {
            std::lock_guard lock(mutex);
            // The number is fixed after the colour has changed and before the request, so the
            // picture waited for is one delivered after this point. It is the entry at asked - 1.
            asked = pixels.size() + 1;
        }
        // Called without the mutex, which the callback takes to store the picture.
        stream->requestPicture();
        ASSERT_TRUE(waitFor(asked)) << colour;
        std::lock_guard lock(mutex);
        EXPECT_EQ(pixels[asked - 1], bgr) << colour;
    }
    EXPECT_TRUE(stream->stop());
    stream->requestPicture(); // after the stop: nothing, no crash
}

TEST_F(X11Test, DisplayStreamStopIsBoundedWhenTheServerHangs)
{
    std::atomic<int> calls{0};
    std::atomic<bool> abandoned{false};
    std::atomic<int> callsAfterAbandon{0};
    auto stream = DisplayStream::create(
        platform::DisplayConfiguration::mainDisplayID(display()), "TestStream", {false, 10ms},
        [&](DisplayStream::Status, const BGRAImageView*, uint64_t) {
            ++calls;
            if (abandoned) {
                ++callsAfterAbandon;
            }
        },
        display());
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->start());
    // Two calls show that the stream is running before the server is stopped from answering.
    while (calls < 2) {
        std::this_thread::sleep_for(5ms);
    }
    x_->pause();
    std::this_thread::sleep_for(50ms); // the stream's thread is now waiting for the server
    const auto before = std::chrono::steady_clock::now();
    // The thread cannot end while it waits for the server, so stop() must give up after its 300 ms
    // and report false. The limit of 1500 ms below leaves room for a loaded machine.
    EXPECT_FALSE(stream->stop(300ms));
    const auto took = std::chrono::steady_clock::now() - before;
    // Set only once stop() has returned: calls up to then are allowed, later ones are not.
    abandoned = true;
    EXPECT_LT(took, 1500ms);
    // The stream object goes while its thread may still be waiting for the server, so destruction
    // must not depend on an answer either.
    stream.reset();
    x_->resume();
    std::this_thread::sleep_for(200ms); // the abandoned thread gets its answer and ends
    // The callback's variables are still alive here, so a late call would be counted.
    EXPECT_EQ(callsAfterAbandon, 0);
}

TEST_F(X11Test, WindowIsListedCapturedAndGoneOnceClosed)
{
    const pid_t xterm = x_->start({"xterm", "-title", "tavtest-window", "-geometry", "60x20+200+150", "-bg", "#00ff00"});
    const auto window = waitForWindow("tavtest-window");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->x, 200);
    EXPECT_EQ(window->y, 150);

    auto capture = platform::WindowCapture::create(display());
    ASSERT_NE(capture, nullptr);
    std::optional<BGRAImageView> image;
    // The first pictures may fail, so this tries for about a second.
    for (int i = 0; i < 50 && !image; ++i) {
        image = capture->imageOfWindow(window->windowID);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, window->width);
    EXPECT_EQ(image->height, window->height);
    // The background shows in the lower right corner, away from the text.
    std::this_thread::sleep_for(200ms);
    // Taken again after the pause, because the first picture may predate the terminal's painting
    // of its background.
    image = capture->imageOfWindow(window->windowID);
    ASSERT_TRUE(image.has_value());
    // Four rows above the bottom and 20 pixels from the right, at four bytes a pixel. #00ff00 is
    // 00, ff, 00 in blue, green, red order.
    const uint8_t* p = image->data + (image->height - 4) * image->bytesPerRow + (image->width - 20) * 4;
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[1], 0xff);
    EXPECT_EQ(p[2], 0x00);

    x_->stop(xterm);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        // Closing takes a moment to reach the server. The same capture object must then report no
        // image for the old window ID.
        gone = !capture->imageOfWindow(window->windowID).has_value();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(capture->imageOfWindow(0x7fffffff).has_value());
}

TEST_F(X11Test, ReconfigurationIsReported)
{
    std::atomic<int> changes{0};
    auto observer = platform::DisplayReconfigurationObserver::create([&] { ++changes; }, display());
    ASSERT_NE(observer, nullptr);
    std::this_thread::sleep_for(100ms);
    // Creating the observer alone must not count as a change.
    EXPECT_EQ(changes, 0);
    // Making the output primary changes the configuration (Xvfb cannot change modes).
    ASSERT_EQ(x_->run({"xrandr", "--output", "screen", "--primary"}), 0);
    for (int i = 0; i < 100 && changes == 0; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    // The loop above stops at the first call; this pause lets a second call for the same change
    // arrive and be counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(changes, 1); // one change, one call
    ASSERT_EQ(x_->run({"xrandr", "--noprimary"}), 0);
    for (int i = 0; i < 100 && changes == 1; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(changes, 2);
    // A monitor the user defines.
    ASSERT_EQ(x_->run({"xrandr", "--setmonitor", "tavtest-left", "960/254x1080/286+0+0", "none"}), 0);
    for (int i = 0; i < 100 && changes == 2; ++i) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(platform::DisplayConfiguration::displays(display()).size(), 2u);
}

TEST(PixelTransferTest, SolidColoursConvertToVideoRangeYUV)
{
    const uint32_t w = 64, h = 36;
    std::vector<uint8_t> bgra(w * h * 4);
    // NV12 keeps one luma byte per pixel and, at half the rows, interleaved U and V pairs, each
    // shared by 2 x 2 pixels: 2304 and 1152 bytes for 64 x 36.
    std::vector<uint8_t> luma(w * h), chroma(w * h / 2);
    const platform::NV12ImageView nv12{luma.data(), w, chroma.data(), w, w, h};
    platform::PixelTransfer transfer;
    struct Colour {
        int r, g, b;
    };
    for (const Colour& c : std::vector<Colour>{{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {51, 102, 204}}) {
        for (size_t i = 0; i < bgra.size(); i += 4) {
            bgra[i] = static_cast<uint8_t>(c.b);
            bgra[i + 1] = static_cast<uint8_t>(c.g);
            bgra[i + 2] = static_cast<uint8_t>(c.r);
            bgra[i + 3] = 255;
        }
        // Unscaled (libyuv) and scaled down into a quarter of the picture (libswscale).
        for (const PixelRect rect : {PixelRect{0, 0, w, h}, PixelRect{16, 8, 32, 18}}) {
            ASSERT_TRUE(transfer.transfer(BGRAImageView{bgra.data(), w * 4, w, h}, nv12, rect));
            const YUV want = expectedYUV(c.r, c.g, c.b);
            const uint32_t cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
            EXPECT_NEAR(luma[cy * w + cx], want.y, 2) << c.r << "," << c.g << "," << c.b;
            // cx / 2 * 2 rounds the column down to even, where U stands, with V right after it.
            // For the small rectangle the centre is (32, 17), so U is at 8 * 64 + 32 = 544. The
            // tolerance of 2 allows for rounding in the conversion.
            EXPECT_NEAR(chroma[cy / 2 * w + cx / 2 * 2], want.u, 2);
            EXPECT_NEAR(chroma[cy / 2 * w + cx / 2 * 2 + 1], want.v, 2);
            if (rect.x > 0) { // outside the rectangle: black
                // The buffers still hold the full-size picture from the round before, so these
                // values also show that the area around the rectangle is painted again.
                EXPECT_EQ(luma[0], 16);
                EXPECT_EQ(chroma[0], 128);
                EXPECT_EQ(chroma[1], 128);
            }
        }
    }
    // Odd edges move down to even pixels; rectangles outside the picture are refused.
    ASSERT_TRUE(transfer.transfer(BGRAImageView{bgra.data(), w * 4, w, h}, nv12, PixelRect{3, 3, 9, 9}));
    EXPECT_EQ(luma[2 * w + 2], expectedYUV(51, 102, 204).y);
    EXPECT_EQ(luma[2 * w + 10], 16);
    // 40 + 32 = 72 reaches past the width of 64. The empty rectangle below is refused as well.
    EXPECT_FALSE(transfer.transfer(BGRAImageView{bgra.data(), w * 4, w, h}, nv12, PixelRect{40, 0, 32, 36}));
    EXPECT_FALSE(transfer.transfer(BGRAImageView{bgra.data(), w * 4, w, h}, nv12, PixelRect{0, 0, 0, 0}));
}

// NV12 into NV12: copied when the rectangle has the picture's size, scaled (up or down)
// otherwise, the picture's left half staying left; black around the rectangle.
TEST(PixelTransferTest, NV12PicturesAreCopiedOrScaledIntoTheRectangleOnBlack)
{
    const uint32_t sw = 32, sh = 16;
    std::vector<uint8_t> sourceLuma(sw * sh), sourceChroma(sw * sh / 2);
    for (uint32_t y = 0; y < sh; ++y) {
        for (uint32_t x = 0; x < sw; ++x) {
            // Bright on the left and dark on the right, so a mirrored or shifted picture would be
            // noticed.
            sourceLuma[y * sw + x] = x < sw / 2 ? 200 : 60;
        }
    }
    for (uint32_t i = 0; i < sourceChroma.size(); i += 2) {
        sourceChroma[i] = 90;      // Cb
        sourceChroma[i + 1] = 170; // Cr
    }
    const platform::NV12ImageView source{sourceLuma.data(), sw, sourceChroma.data(), sw, sw, sh};
    const uint32_t w = 64, h = 36;
    std::vector<uint8_t> luma(w * h, 0), chroma(w * h / 2, 0);
    const platform::NV12ImageView destination{luma.data(), w, chroma.data(), w, w, h};
    platform::PixelTransfer transfer;
    // The source is 32 x 16, so these are a plain copy, a doubling and a halving. The destination
    // is reused, and the last rectangle lies inside the one before it, so its black border must
    // replace old picture content.
    for (const PixelRect rect : {PixelRect{16, 10, 32, 16}, PixelRect{0, 2, 64, 32}, PixelRect{24, 14, 16, 8}}) {
        SCOPED_TRACE(testing::Message() << rect.width << "x" << rect.height);
        ASSERT_TRUE(transfer.transfer(source, destination, rect));
        const uint32_t cy = rect.y + rect.height / 2;
        // Sampled near the outer edges, away from the step in the middle where scaling mixes the
        // two brightnesses.
        EXPECT_EQ(luma[cy * w + rect.x + 1], 200);
        EXPECT_EQ(luma[cy * w + rect.x + rect.width - 2], 60);
        EXPECT_EQ(chroma[cy / 2 * w + rect.x], 90);
        EXPECT_EQ(chroma[cy / 2 * w + rect.x + 1], 170);
        // Black above and left of the rectangle.
        EXPECT_EQ(luma[(rect.y - 1) * w + rect.x + 1], 16);
        // All three rectangles start on an even row of at least 2, so there is a chroma row above
        // them.
        EXPECT_EQ(chroma[(rect.y / 2 - 1) * w + rect.x], 128);
        if (rect.x > 0) {
            EXPECT_EQ(luma[cy * w + rect.x - 1], 16);
        }
    }
    EXPECT_FALSE(transfer.transfer(source, destination, PixelRect{40, 0, 32, 36}));
    // A source view without any picture is refused too.
    EXPECT_FALSE(transfer.transfer(platform::NV12ImageView{}, destination, PixelRect{0, 0, w, h}));
}

TEST(PixelTransferTest, FittedRectKeepsTheAspectRatioCentred)
{
    EXPECT_EQ(platform::PixelTransfer::fittedRect(1440, 900, 1920, 1080, true), (PixelRect{96, 0, 1728, 1080}));
    EXPECT_EQ(platform::PixelTransfer::fittedRect(2560, 1080, 1920, 1080, true), (PixelRect{0, 135, 1920, 810}));
    EXPECT_EQ(platform::PixelTransfer::fittedRect(1440, 900, 1920, 1080, false), (PixelRect{0, 0, 1920, 1080}));
}

} // namespace
