// The capture engine against a real X server (Xvfb started by each test), and its size
// rules as tables.
#include "engine/CaptureEngine.h"

#include "platform/Clock.h"
#include "platform/DisplayConfiguration.h"
#include "platform/UserDefaults.h"
#include "platform/WindowList.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Stands in for the receiver of the display stream. Each picture is logged with its arrival time,
// so a test can work out the pace afterwards. `mutex` guards `frames`, and a test must hold it to
// read them; `settings` and `x264` have no lock, so they are to be set before capture starts.
class FakeSampleProcessor : public CaptureEngineDelegate {
public:
    VideoSettings videoSettings() const override { return settings; }
    bool isUsingX264Encoder() const override { return x264; }
    void updateCurrentVideoFrame(std::shared_ptr<PixelBuffer> frame, uint32_t orientation) override
    {
        // Like the sample processor, only the newest picture is kept.
        std::lock_guard lock(mutex);
        // The entries stay in the list for their times while their pixels are released, so only
        // `frames.back()` holds a buffer. An NV12 picture of 1920x1080 takes about 3.1 MB, so
        // three seconds at 30 a second would otherwise keep some 280 MB.
        if (!frames.empty()) {
            frames.back().buffer.reset();
        }
        // The clock is read with the lock held, so the entries are in order of arrival. The
        // unsigned gap arithmetic in the pace test depends on that order.
        frames.push_back({platform::Clock::monotonicNanos(), std::move(frame), orientation});
    }
    void deliverAudioSample(const AudioSampleBuffer&) override { ++audioSamples; }

    struct Frame {
        uint64_t arrival;
        std::shared_ptr<PixelBuffer> buffer;
        uint32_t orientation;
    };
    VideoSettings settings;
    bool x264 = false;
    std::atomic<uint64_t> audioSamples{0};
    std::mutex mutex;
    std::vector<Frame> frames;
};

// The session as the engine sees it: which display or window to capture, where the pictures go,
// and how to end. Each test has it in place before creating its engine, so it outlives the engine
// that refers to it.
class FakeSession : public CaptureEngineSession {
public:
    uint32_t capturedDisplayID() const override { return displayID; }
    int64_t capturedWindowNumber() const override { return windowNumber; }
    void setCapturedWindowNumber(int64_t number) override { windowNumber = number; }
    std::shared_ptr<CaptureEngineDelegate> sampleProcessor() const override { return processor; }
    void stopMirroringWithCompletionBlock(std::function<void()> completionBlock) override
    {
        ++stops;
        // The block runs at once, on the caller's thread, before the stop call returns. Calling an
        // empty std::function would throw, hence the check.
        if (completionBlock) {
            completionBlock();
        }
    }

    uint32_t displayID = 0;
    // With -1 no window is chosen and the whole display is captured. The engine writes it as well,
    // through the setter, when the captured window closes.
    std::atomic<int64_t> windowNumber{-1};
    std::shared_ptr<FakeSampleProcessor> processor = std::make_shared<FakeSampleProcessor>();
    int stops = 0;
};

struct YUV {
    int y, u, v;
};

// BT.601 in video range: luma from 16 to 235, chroma centred on 128. For #3366cc (51, 102, 204)
// luma is 16 + 84.49, rounded to 100, with U 180 and V 98; pure red gives 81, 90, 240.
YUV expectedYUV(int r, int g, int b)
{
    return {static_cast<int>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255)),
            static_cast<int>(std::lround(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255)),
            static_cast<int>(std::lround(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255))};
}

YUV yuvAt(const PixelBuffer& b, uint32_t x, uint32_t y)
{
    // NV12 keeps one U,V pair for each block of 2x2 pixels, so the row is halved and the column
    // rounded down to an even byte. Both x = 20 and x = 21 read the pair at byte 20; using x
    // itself would read V as U at odd columns. Rows are stepped by the plane's own stride, which
    // may be wider than the picture.
    const uint8_t* chroma = b.baseAddressOfPlane(1) + (y / 2) * b.bytesPerRowOfPlane(1) + (x / 2) * 2;
    return {b.baseAddressOfPlane(0)[y * b.bytesPerRowOfPlane(0) + x], chroma[0], chroma[1]};
}

// `what` names the spot sampled, since a failure is reported at the lines below and not at the
// caller's.
void expectNear(const YUV& got, const YUV& want, int tolerance, const std::string& what)
{
    EXPECT_NEAR(got.y, want.y, tolerance) << what;
    EXPECT_NEAR(got.u, want.u, tolerance) << what;
    EXPECT_NEAR(got.v, want.v, tolerance) << what;
}

// Gives each test an X server of its own and a session set to 1920x1080 at 30 pictures a second.
// An engine is local to the test body, so it is gone before the fixture takes the server down.
class CaptureEngineXTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip, like a failed ASSERT, in SetUp keeps the test body from running, so the bodies
        // can use `x_` without checking that it holds a server.
        if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        x_.emplace();
        ASSERT_TRUE(x_->ok()) << x_->error();
        ::setenv("DISPLAY", x_->displayName().c_str(), 1);
        // Asked only now that DISPLAY names this test's server; earlier, the ID could belong to
        // another display or to none.
        session.displayID = platform::DisplayConfiguration::mainDisplayID();
        session.processor->settings.width = 1920;
        session.processor->settings.height = 1080;
        session.processor->settings.framesPerSecond = 30;
        // The standard defaults are shared by the whole process, so the height is set for every
        // test and does not depend on which one ran before.
        platform::UserDefaults::standardUserDefaults().setInteger("videoStreamHeight", 1080);
    }

    std::optional<tavtest::XvfbServer> x_;
    FakeSession session;
};

TEST_F(CaptureEngineXTest, DisplayStreamDelivers30FramesASecondInTheRootColour)
{
    ASSERT_EQ(x_->run({"xsetroot", "-solid", "#3366cc"}), 0);
    CaptureEngine engine(session);
    ASSERT_EQ(engine.startCapture(), CaptureEngine::StartResult::Started);
    EXPECT_TRUE(engine.isCapturing());
    // Covers the half second of warming up, the two seconds that are counted, and half a second to
    // spare.
    std::this_thread::sleep_for(3s);
    engine.stopCapture();
    EXPECT_FALSE(engine.isCapturing());

    std::lock_guard lock(session.processor->mutex);
    const auto& frames = session.processor->frames;
    ASSERT_FALSE(frames.empty());
    // Once the stream runs (its first half second warms caches and pools up), pictures
    // come a thirtieth of a second apart. Arrival times carry the conversion's jitter (a
    // picture converted late shortens the next gap) and, on a loaded machine, a late or
    // skipped tick now and then: the typical gap tells the pace; two seconds may hold one
    // picture more than 60 when both of their ends fall on a jittered picture.
    const uint64_t from = frames.front().arrival + 500'000'000;
    size_t inTwoSeconds = 0;
    std::vector<uint64_t> gaps;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].arrival < from) {
            continue;
        }
        // The times are unsigned: the `continue` above keeps this difference from wrapping round
        // for pictures that came before `from`.
        inTwoSeconds += frames[i].arrival - from < 2'000'000'000 ? 1 : 0;
        // A gap counts only when both of its pictures came after the warm-up, so the first picture
        // counted adds none.
        if (i > 0 && frames[i - 1].arrival >= from) {
            gaps.push_back(frames[i].arrival - frames[i - 1].arrival);
        }
    }
    // Must be an ASSERT: the median below would index an empty vector if too few pictures had
    // come.
    ASSERT_GE(gaps.size(), 40u);
    // Puts the median in the middle place without sorting the rest. A single stall of 500 ms would
    // pull an average up but hardly moves the median, which has to lie between about 30.8 and 35.8
    // ms.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const double typicalGapMs = gaps[gaps.size() / 2] / 1e6;
    EXPECT_NEAR(typicalGapMs, 1000.0 / 30, 2.5);
    EXPECT_GE(inTwoSeconds, 50u);
    EXPECT_LE(inTwoSeconds, 61u);
    const PixelBuffer& picture = *frames.back().buffer;
    EXPECT_EQ(picture.format(), PixelBuffer::Format::NV12);
    EXPECT_EQ(picture.width(), 1920u);
    EXPECT_EQ(picture.height(), 1080u);
    EXPECT_EQ(frames.back().orientation, 1u);
    expectNear(yuvAt(picture, 20, 20), expectedYUV(0x33, 0x66, 0xcc), 3, "root colour");
    expectNear(yuvAt(picture, 1900, 1060), expectedYUV(0x33, 0x66, 0xcc), 3, "root colour");

    // Stopped means stopped: nothing more arrives, and stopping again does no harm.
    const size_t count = frames.size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(session.processor->frames.size(), count);
    engine.stopCapture();
    EXPECT_FALSE(engine.isCapturing());
}

TEST_F(CaptureEngineXTest, WindowIsCapturedCentredOnBlackAndClosingItEndsTheSession)
{
    // xterm takes its geometry in character cells, so the size in pixels depends on the font. The
    // checks below therefore use the size from the window list.
    const pid_t xterm = x_->start({"xterm", "-title", "tavtest-capture", "-geometry", "50x12+30+40", "-bg", "#ff0000"});
    std::optional<platform::WindowInfo> window;
    // Waits up to about ten seconds for the window to be listed. The pause also follows the round
    // that finds it, which leaves xterm a moment to draw.
    for (int i = 0; i < 200 && !window; ++i) {
        for (const auto& w : platform::WindowList::windows()) {
            if (w.name == "tavtest-capture") {
                window = w;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(window.has_value());
    // Has to be set before the start, where it makes this a window session and not a display
    // stream.
    session.windowNumber = window->windowID;

    CaptureEngine engine(session);
    ASSERT_EQ(engine.startCapture(), CaptureEngine::StartResult::Started);
    std::this_thread::sleep_for(300ms);
    std::shared_ptr<PixelBuffer> picture;
    for (int i = 0; i < 50 && !picture; ++i) {
        picture = engine.currentWindowScreenshotInYUV(true);
    }
    ASSERT_TRUE(picture);
    EXPECT_TRUE(session.processor->frames.empty()); // a window session streams no display
    EXPECT_EQ(picture->format(), PixelBuffer::Format::NV12);
    EXPECT_EQ(picture->width(), 1920u);
    EXPECT_EQ(picture->height(), 1080u);
    // Not enlarged: the window keeps its size, centred.
    const uint32_t left = (1920 - window->width) / 2;
    const uint32_t top = (1080 - window->height) / 2;
    const YUV black = {16, 128, 128};
    expectNear(yuvAt(*picture, 4, 4), black, 0, "corner");
    expectNear(yuvAt(*picture, left - 4, 540), black, 0, "left of the window");
    expectNear(yuvAt(*picture, 960, top + window->height + 4), black, 0, "below the window");
    // Sampled near the bottom right corner, clear of the prompt that the shell writes at the top
    // left.
    expectNear(yuvAt(*picture, left + window->width - 12, top + window->height - 6), expectedYUV(255, 0, 0), 3,
               "window background");
    auto bgra = engine.currentWindowScreenshotInYUV(false);
    ASSERT_TRUE(bgra);
    EXPECT_EQ(bgra->format(), PixelBuffer::Format::BGRA);

    x_->stop(xterm);
    // Begins with the earlier picture only so that the loop is entered; it ends at the first call
    // that returns nothing, which is how the closed window shows.
    std::shared_ptr<PixelBuffer> afterClose = picture;
    for (int i = 0; i < 100 && afterClose; ++i) {
        afterClose = engine.currentWindowScreenshotInYUV(true);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(afterClose);
    // At least one, since a call made after the window has gone may ask for the stop again.
    EXPECT_GE(session.stops, 1);
    EXPECT_EQ(session.windowNumber, -1); // back to the whole display
}

TEST_F(CaptureEngineXTest, StoppingIsBoundedWhenTheServerHangs)
{
    CaptureEngine engine(session);
    ASSERT_EQ(engine.startCapture(), CaptureEngine::StartResult::Started);
    std::this_thread::sleep_for(200ms);
    // The server stays connected but stops answering, so anything in the engine that waits for a
    // reply would hang.
    x_->pause();
    std::this_thread::sleep_for(100ms);
    const auto before = std::chrono::steady_clock::now();
    engine.stopCapture();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(engine.isCapturing());
    // The extra second allows for a loaded machine. These checks are EXPECTs so that a failure
    // still reaches `resume()`, and the fixture does not have to end a paused server.
    EXPECT_LT(took, CaptureEngine::kDisplayStreamStopBound + 1s);
    x_->resume();
}

TEST_F(CaptureEngineXTest, UnknownDisplayFailsAndTheDisplayIsReadable)
{
    EXPECT_TRUE(CaptureEngine::isScreenRecordingAllowed());
    EXPECT_EQ(CaptureEngine::logicalScreenResolutionForDisplay(session.displayID), (FrameSize{1920, 1080}));
    EXPECT_EQ(CaptureEngine::maxCaptureResolutionForDisplay(session.displayID), 1080u);
    EXPECT_EQ(CaptureEngine::rawFrameResolutionForDisplay(session.displayID, false), (FrameSize{1920, 1080}));
    // Moves the ID away from the only display known here, before the engine is created.
    session.displayID += 12345;
    CaptureEngine engine(session);
    EXPECT_EQ(engine.startCapture(), CaptureEngine::StartResult::DisplayCaptureFailed);
    EXPECT_FALSE(engine.isCapturing());
}

TEST(CaptureEngineTest, WindowPicturesAreFittedNeverEnlargedUnlessFilling)
{
    FakeSession session;
    session.processor->settings.width = 1920;
    session.processor->settings.height = 1080;
    CaptureEngine engine(session);
    struct Case {
        uint32_t w, h;
        bool fill;
        uint32_t drawnW, drawnH;
    };
    // The smaller of the two ratios decides, and without filling it is capped at 1. 800x600 allows
    // 2.4 across and 1.8 down, so filling draws 1440x1080; 2000x500 shrinks by 0.96 to 1920x480.
    // The odd size 641x479 must come through without losing a pixel to rounding.
    for (const Case& c : std::vector<Case>{{800, 600, false, 800, 600},
                                           {800, 600, true, 1440, 1080},
                                           {3840, 2160, false, 1920, 1080},
                                           {2000, 500, false, 1920, 480},
                                           {641, 479, false, 641, 479}}) {
        platform::UserDefaults::standardUserDefaults().setBool("fillTvScreen", c.fill);
        std::vector<uint8_t> white(static_cast<size_t>(c.w) * c.h * 4, 0xFF);
        auto picture = engine.createPixelBufferWithImage(platform::BGRAImageView{white.data(), c.w * 4, c.w, c.h});
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->width(), 1920u);
        ASSERT_EQ(picture->height(), 1080u);
        // Count the white pixels of the middle row and column: the drawn size.
        const uint8_t* base = picture->baseAddressOfPlane(0);
        const size_t stride = picture->bytesPerRowOfPlane(0);
        // A centred picture always crosses the middle row and column, so counting there gives its
        // full size. Looking at the first byte of a pixel, blue, is enough to tell white from
        // black.
        uint32_t across = 0, down = 0;
        for (uint32_t x = 0; x < 1920; ++x) {
            across += base[540 * stride + x * 4] == 0xFF ? 1 : 0;
        }
        for (uint32_t y = 0; y < 1080; ++y) {
            down += base[y * stride + 960 * 4] == 0xFF ? 1 : 0;
        }
        EXPECT_EQ(across, c.drawnW) << c.w << "x" << c.h;
        EXPECT_EQ(down, c.drawnH) << c.w << "x" << c.h;
        if (c.drawnW < 1920) { // black around
            EXPECT_EQ(base[540 * stride], 0x00);
            // The bars must be opaque black, not transparent: the alpha byte is set although the
            // colour bytes are zero.
            EXPECT_EQ(base[540 * stride + 3], 0xFF);
        }
        auto yuv = engine.createYUVPixelBufferFrom(*picture);
        ASSERT_TRUE(yuv);
        EXPECT_EQ(yuv->width(), 1920u);
    }
    platform::UserDefaults::standardUserDefaults().setBool("fillTvScreen", false);
    // Without a target width there is nothing to fit into. The image itself is valid, 16 pixels of
    // 4 bytes making its 64-byte rows, so the refusal comes from the settings alone.
    session.processor->settings.width = 0;
    std::vector<uint8_t> pixels(16 * 16 * 4);
    EXPECT_FALSE(engine.createPixelBufferWithImage(platform::BGRAImageView{pixels.data(), 64, 16, 16}));
}

TEST(CaptureEngineTest, RawFrameSizes)
{
    // The screen's shape is fitted into a 16:9 frame of the stream height. 1440x900 (1.6) is
    // narrower, so the height holds: 1080 x 1.6 = 1728. 2560x1080 is wider, so the width holds and
    // the height falls to 810. Filling gives the whole 16:9 frame, and so does x264, which also
    // caps the height at 1080.
    struct Case {
        FrameSize screen;
        bool x264;
        int64_t streamHeight;
        bool fill;
        FrameSize expected;
    };
    for (const Case& c : std::vector<Case>{
             {{1440, 900}, false, 1080, false, {1728, 1080}},
             {{2560, 1080}, false, 1080, false, {1920, 810}},
             {{1920, 1080}, false, 1080, false, {1920, 1080}},
             {{1366, 768}, false, 1080, false, {1920, 1920 / (1366.0 / 768)}},
             {{1440, 900}, false, 1080, true, {1920, 1080}},
             {{1440, 900}, false, 720, false, {1152, 720}},
             {{2560, 1600}, false, 2160, false, {3456, 2160}},
             {{2560, 1600}, true, 2160, false, {1920, 1080}},
             {{2560, 1600}, true, 720, false, {1280, 720}},
             {{0, 0}, false, 1080, false, {1920, 1080}}, // unknown display
             {{1440, 900}, false, 0, false, {1728, 1080}}, // unset height means 1080
         }) {
        const FrameSize got = CaptureEngine::rawFrameResolutionForScreenSize(c.screen, c.x264, c.streamHeight, c.fill);
        // Sizes are not rounded to whole pixels: 1366x768 is slightly wider than 16:9 and gives a
        // height of about 1079.5. EXPECT_DOUBLE_EQ allows only the last few bits of difference.
        EXPECT_DOUBLE_EQ(got.width, c.expected.width) << c.screen.width << "x" << c.screen.height;
        EXPECT_DOUBLE_EQ(got.height, c.expected.height) << c.screen.width << "x" << c.screen.height;
    }
}

// 1280x800 is the largest screen here that gets 720; one pixel more each way gives 1080. The
// backing scale counts too: at 2.0 the same 1281x801 screen reaches 2160. A screen that is not
// known gets 1080.
TEST(CaptureEngineTest, StreamHeightClasses)
{
    platform::DisplayInfo screen;
    screen.width = 1280;
    screen.height = 800;
    EXPECT_EQ(CaptureEngine::maxCaptureResolutionForScreen(1, screen), 720u);
    screen.width = 1281;
    screen.height = 801;
    EXPECT_EQ(CaptureEngine::maxCaptureResolutionForScreen(1, screen), 1080u);
    screen.backingScaleFactor = 2.0;
    EXPECT_EQ(CaptureEngine::maxCaptureResolutionForScreen(1, screen), 2160u);
    EXPECT_EQ(CaptureEngine::maxCaptureResolutionForScreen(1, std::nullopt), 1080u);
}

// Whether the computer carries a 1080p stream: a hardware encoder always does; without one
// the processors the program may use decide, named computer or not, and the old two-core
// models named on the list never do.
TEST(CaptureEngineTest, TheComputerCarries1080pWithAHardwareEncoderOrEnoughProcessors)
{
    // The rows fix an order of precedence. A hardware encoder wins even over a listed model
    // (MacBookPro7,1 with two processors passes), the list wins over any number of processors
    // (macbookpro7,1 with eight fails), and otherwise four processors are the least that will do.
    // A count of zero is too few.
    struct Case {
        std::optional<std::string> model;
        unsigned processors;
        bool hardwareEncoder;
        bool suitable;
    };
    // Left empty on purpose: a computer without a name is a case of its own, not one with an empty
    // name.
    const std::optional<std::string> unnamed;
    const std::string netbook = "Aspire One 522";
    const std::string vm = "Standard PC (Q35 + ICH9, 2009)";
    for (const Case& c : std::vector<Case>{
             // A named computer is judged by its processors too (a two-core netbook is not enough).
             {netbook, 2, false, false},
             {netbook, 3, false, false},
             {netbook, 4, false, true},
             {vm, 1, false, false},
             {vm, 16, false, true},
             {std::string("MacBookPro8,1"), 4, false, true},
             {std::string("MacBook8,2"), 2, false, false},
             // The listed models stay unsuitable whatever the processors, in any letter case.
             {std::string("MacBookPro7,1"), 4, false, false},
             {std::string("macbookpro7,1"), 8, false, false},
             {std::string("MacBook8,1"), 4, false, false},
             {std::string("iMac10,1"), 4, false, false},
             {std::string("iMac11,2"), 4, false, true},
             // An unnamed computer (a container, a virtual machine without DMI): its processors.
             {unnamed, 0, false, false},
             {unnamed, 2, false, false},
             {unnamed, 3, false, false},
             {unnamed, 4, false, true},
             {unnamed, 8, false, true},
             // A hardware encoder carries 1080p wherever it opens.
             {netbook, 2, true, true},
             {unnamed, 1, true, true},
             {std::string("MacBookPro7,1"), 2, true, true},
         }) {
        EXPECT_EQ(CaptureEngine::isSuitableFor1080pStream(c.model, c.processors, c.hardwareEncoder), c.suitable)
            << c.model.value_or("(none)") << ", " << c.processors << " processors, hardware encoder "
            << c.hardwareEncoder;
    }
}

} // namespace
