/*
 * Drives VideoSettingsController from both of its ends: a fake session supplies the receiver's
 * alias, the window number and the elapsed time, and a fake encoder factory records what the
 * controller asks for. The tests choose a receiver and a captured size, let the controller work
 * out stream size, rates and margins, then read the result back from the controller, from the
 * session or from the encoders made. Tier changes depend on how long a signal has held, so time
 * comes from a virtual clock that moves when a test advances it. The user defaults are shared by
 * the whole process, and SetUp therefore resets the stream height before each test.
 */
#include "engine/VideoSettingsController.h"

#include "KRVNCommon/KRVNLogger.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualClock.h"
#include "tests/engine/FakeH264EncoderContext.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The session as the settings see it.
class FakeSession : public VideoSettingsSession {
public:
    // The answers are read from plain fields at the moment of the call, so a test can change the
    // receiver or the elapsed time under a controller that already exists.
    std::string currentDeviceAlias() const override { return alias; }
    bool isCurrentDeviceCMAF() const override { return cmaf; }
    uint32_t capturedDisplayID() const override { return 0; }
    int64_t capturedWindowNumber() const override { return windowNumber; }
    double mirroringDuration() const override { return duration; }
    void setPlaybackAccelerationMarginSec(double seconds) override { deviceMargin = seconds; }
    void setPlaybackURL(const std::string& url) override { playbackURL = url; }
    std::shared_ptr<H264EncoderContext> encoderContext() override { return context; }

    std::string alias = "FireTV";
    bool cmaf = false;
    // -1 stands for a session that captures no window; the window tests put 42 here.
    int64_t windowNumber = -1;
    double duration = 0;
    // Empty until the controller sets a margin. An empty optional equals no number, so a
    // comparison with -1 still fails when the setter was not called.
    std::optional<double> deviceMargin;
    std::string playbackURL;
    std::shared_ptr<FakeH264EncoderContext> context = std::make_shared<FakeH264EncoderContext>();
};

// An encoder that only says what it is and keeps the rates it is given.
class FakeEncoder : public H264Encoder {
public:
    // The settings are kept as they were when the encoder was made. That lets a test tell an
    // encoder built with reduced settings from a controller that changed its own settings
    // afterwards.
    FakeEncoder(bool hardware, bool x264, VideoSettings settings, std::shared_ptr<H264EncoderContext> context)
        : H264Encoder(std::move(context)), hardware_(hardware), x264_(x264), settings(settings)
    {
    }
    bool isHWAccelerated() const override { return hardware_; }
    bool isX264Encoder() const override { return x264_; }
    bool hasFailed() const override { return failed; }
    // The whole history is kept, so a test can check the first rate an encoder received as well as
    // the one now in force.
    void setDataRateSettings(const DataRateSettings& rate) override { rates.push_back(rate); }

    // A test sets this in mid-session to make a working encoder report a failure.
    bool failed = false;
    bool hardware_;
    bool x264_;
    VideoSettings settings;
    std::vector<DataRateSettings> rates;
};

// Each test gets a fresh fixture, so the session, the clock and the two records of encoders start
// anew. Controllers built with factory() hold a pointer to the fixture through the lambda and must
// not outlive it; here they are locals of the tests.
class VideoSettingsControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock is installed before any controller exists, so the times a controller takes all
        // come from the same source.
        platform::Clock::setHost(&clock);
        // Two tests write 2160 to this key and the controller itself writes 1080, so without the
        // reset the outcome of a test could depend on which ones ran before it.
        platform::UserDefaults::standardUserDefaults().setObject("videoStreamHeight", nullptr);
    }
    // The host is a member of the fixture, so it has to be uninstalled before the fixture is
    // destroyed, or the global clock would keep a dangling pointer.
    void TearDown() override { platform::Clock::setHost(nullptr); }

    // Encoders that the factory made, in order; the hardware one only when hardwareWorks.
    VideoSettingsController::EncoderFactory factory()
    {
        return [this](bool useVT, bool hw, const VideoSettings& settings, std::shared_ptr<H264EncoderContext> context) {
            // The request is recorded before it can be refused. After a refused hardware encoder,
            // made therefore has one entry more than encoders, and encoders[0] is then the x264
            // one.
            made.push_back({useVT, hw});
            if (useVT && !hardwareWorks) {
                return std::shared_ptr<H264Encoder>();
            }
            // x264 is simply the case where useVT is false, and that request succeeds whatever
            // hardwareWorks says.
            auto encoder = std::make_shared<FakeEncoder>(useVT && hw, !useVT, settings, std::move(context));
            encoders.push_back(encoder);
            return std::shared_ptr<H264Encoder>(encoder);
        };
    }

    // Builds a new controller for each call, so nothing carries over from an earlier receiver. The
    // session fields it sets do stay set afterwards, and the settings are returned by value
    // because the controller ends with the call.
    VideoSettings settingsFor(const std::string& alias, FrameSize size = {1920, 1080}, bool cmaf = false,
                              int64_t window = -1)
    {
        session.alias = alias;
        session.cmaf = cmaf;
        session.windowNumber = window;
        VideoSettingsController controller(session, factory());
        controller.initializeVideoSettingsForFrameSize(size);
        return controller.videoSettings();
    }

    platform::VirtualClock clock;
    FakeSession session;
    bool hardwareWorks = true;
    std::vector<std::pair<bool, bool>> made;
    std::vector<std::shared_ptr<FakeEncoder>> encoders;
};

// The size is turned to landscape, then the side that is too short for 16:9 is lengthened, the
// result is capped, and odd sides are rounded down to even. For 1920x810, 810 × 16/9 = 1440 is
// less than 1920, so the width stays and the height becomes 1920 × 9/16 = 1080. For 1440x900, 900
// × 16/9 = 1600 is more than 1440, so the width grows instead.
TEST_F(VideoSettingsControllerTest, StreamSizeIsLandscapeSixteenByNineCappedAndEven)
{
    struct Case {
        FrameSize captured;
        // The same 5120x2880 capture is capped at 3840x2160 for hardware but at 1920x1080 for
        // x264.
        bool x264;
        uint32_t width, height;
    };
    for (const Case& c : std::vector<Case>{
             {{1728, 1080}, false, 1920, 1080},
             {{1080, 1920}, false, 1920, 1080},
             {{1920, 810}, false, 1920, 1080},
             {{5120, 2880}, false, 3840, 2160},
             {{5120, 2880}, true, 1920, 1080},
             {{1440, 900}, false, 1600, 900},
             {{2560, 1080}, false, 2560, 1440},
             {{1366, 768}, false, 1366, 768},   // 768 × 16/9 = 1365.3 → 1366 wide already
             {{1365, 767}, false, 1364, 766},   // odd: 1365 × 9/16 = 767.8
             {{801, 601}, false, 1068, 600},    // odd window: 601 × 16/9 = 1068.4
             {{1280, 720}, true, 1280, 720},
         }) {
        VideoSettingsController controller(session, factory());
        if (c.x264) {
            // The encoder has to be in place before the settings are initialized, because the cap
            // is chosen from the encoder the controller holds at that moment.
            controller.setH264Encoder(std::make_shared<FakeEncoder>(false, true, VideoSettings{}, session.context));
        }
        controller.initializeVideoSettingsForFrameSize(c.captured);
        const VideoSettings s = controller.videoSettings();
        EXPECT_EQ(s.width, c.width) << c.captured.width << "x" << c.captured.height;
        EXPECT_EQ(s.height, c.height) << c.captured.width << "x" << c.captured.height;
        // The sum of the two remainders is zero just when both sides are even, which 4:2:0 video
        // needs because its colour planes have half the width and height.
        EXPECT_EQ(s.width % 2 + s.height % 2, 0u);
    }
}

// The height decides the maximum rate and the x264 buffer size; the values checked below those two
// are the same for all three heights.
TEST_F(VideoSettingsControllerTest, BaseRatesFollowTheHeight)
{
    struct Case {
        FrameSize captured;
        uint64_t max;
        uint32_t vbv;
    };
    for (const Case& c : std::vector<Case>{{{1280, 720}, 500'000, 200}, {{1920, 1080}, 1'500'000, 300}, {{3840, 2160}, 3'000'000, 300}}) {
        const VideoSettings s = settingsFor("FireTV", c.captured);
        EXPECT_EQ(s.dataRateVT.maxBytesPerSecond, c.max) << c.captured.height;
        EXPECT_EQ(s.dataRateX264.vbvBufferSize, c.vbv);
        EXPECT_EQ(s.framesPerSecond, 30u);
        EXPECT_EQ(s.maxKeyFrameInterval, 0u);
        EXPECT_TRUE(s.dataRateX264.intraRefresh);
        EXPECT_EQ(s.dataRateX264.bitrateFactor, 1u);
        EXPECT_EQ(s.bufferDurationAccelerationMargin, -1.0);
        EXPECT_EQ(s.maxPlaybackAccelerationSec, 4u);
    }
}

// One row per receiver alias, with the size held at 1080p so that a difference between rows comes
// from the alias or the CMAF flag. The same alias can appear twice: SamsungTVNative runs at 25 fps
// without a key frame interval, but at 30 fps with one of 15 frames under CMAF.
TEST_F(VideoSettingsControllerTest, EveryAliasRowAt1080p)
{
    struct Row {
        std::string alias;
        bool cmaf;
        // -1 means that the receiver has no acceleration margin; positive values are seconds.
        double margin;
        uint64_t max, min, minNotPlaying;
        bool intraRefresh, crf;
        // The members from here on have defaults, and rows are filled by position. A row that
        // differs in a late member must spell out those before it: the trailing 25, 0, 1, 4, 0.5
        // are fps, keyFrames, bitrateFactor, maxSkip and bufferMargin. Inserting a member in the
        // middle would shift these values without a compile error in many cases.
        uint32_t fps = 30, keyFrames = 0, bitrateFactor = 1;
        uint64_t maxSkip = 4;
        double bufferMargin = -1;
        uint32_t width = 1920, height = 1080;
    };
    // An alias that begins with "OON" is held to 500,000 bytes per second, as OONSamsung shows
    // beside SamsungTVNative with its 1,000,000. The last row is an alias that matches no known
    // receiver and shows the fallback values.
    const std::vector<Row> rows = {
        {"FireTV", false, 1.5, 1'500'000, 0, 0, true, true},
        {"FireTVOON", false, 1.5, 1'500'000, 0, 0, true, true}, // "OON" at the end: no cap
        {"SamsungTV", false, 3.0, 1'500'000, 0, 500'000, true, true},
        {"SamsungTVNative", false, -1, 1'000'000, 0, 0, true, false, 25, 0, 1, 4, 0.5},
        {"SamsungTVNative", true, -1, 1'000'000, 0, 0, true, false, 30, 15, 1, 4, 0.5},
        {"OONSamsung", false, -1, 500'000, 0, 0, true, false, 25, 0, 1, 4, 0.5},
        {"OONCMAFLG", true, 2.5, 500'000, 0, 0, true, false, 30, 15},
        {"LGDLNATV", false, 4.0, 1'500'000, 1'000'000, 1'000'000, true, false},
        {"LGTVNative", false, 2.5, 1'500'000, 0, 1'000'000, true, false},
        {"LGTVNative", true, 2.5, 1'500'000, 0, 0, true, false, 30, 15},
        {"SonyTV", false, -1, 1'500'000, 500'000, 500'000, true, false, 25},
        {"PhilipsTV", false, -1, 2'000'000, 1'500'000, 1'500'000, true, false, 30, 0, 2},
        {"ROKU", false, 2.2, 1'500'000, 1'200'000, 1'200'000, false, true},
        {"ROKU_Manual", false, 2.2, 1'500'000, 1'200'000, 1'200'000, false, true},
        {"CAST", false, 2.5, 1'500'000, 0, 0, false, true, 30, 0, 1, 15},
        {"CASTGoogle", true, -1, 1'500'000, 0, 0, false, true, 30, 0, 1, 15},
        {"PanasonicTV", false, 1.0, 1'500'000, 0, 2'000'000, true, false},
        {"ANDROIDTV", false, 1.5, 1'500'000, 0, 0, true, true, 30, 0, 1, 15},
        {"HisenseTV", false, 2.5, 1'500'000, 500'000, 500'000, true, false},
        {"TCLTV", false, 3.5, 750'000, 0, 0, true, false},
        {"SomethingElse", false, 1.5, 1'500'000, 0, 0, true, false},
    };
    for (const Row& r : rows) {
        // Without the reset, a margin left by the previous row could satisfy the check for this
        // one, since neighbouring rows often share a value.
        session.deviceMargin.reset();
        const VideoSettings s = settingsFor(r.alias, {1920, 1080}, r.cmaf);
        const std::string what = r.alias + (r.cmaf ? " (CMAF)" : "");
        EXPECT_DOUBLE_EQ(s.playbackAccelerationMargin, r.margin) << what;
        // Checks that the margin also reached the session, where settings and session agree
        // because no window is captured.
        EXPECT_EQ(session.deviceMargin, r.margin) << what;
        EXPECT_EQ(s.dataRateVT.maxBytesPerSecond, r.max) << what;
        EXPECT_EQ(s.dataRateVT.minBytesPerSecond, r.min) << what;
        EXPECT_EQ(s.dataRateVT.minBytesPerSecondWhenNotPlaying, r.minNotPlaying) << what;
        EXPECT_EQ(s.dataRateX264.intraRefresh, r.intraRefresh) << what;
        EXPECT_EQ(s.dataRateX264.useCRF, r.crf) << what;
        EXPECT_EQ(s.framesPerSecond, r.fps) << what;
        EXPECT_EQ(s.maxKeyFrameInterval, r.keyFrames) << what;
        EXPECT_EQ(s.dataRateX264.bitrateFactor, r.bitrateFactor) << what;
        EXPECT_EQ(s.maxPlaybackAccelerationSec, r.maxSkip) << what;
        EXPECT_EQ(s.bufferDurationAccelerationMargin, r.bufferMargin) << what;
        EXPECT_EQ(s.width, r.width) << what;
        EXPECT_EQ(s.height, r.height) << what;
    }
}

// A window session gets 1.5 + 3 = 4.5 s for FireTV. SonyTV has -1, and adding 3 there would give 2
// and switch on a margin that is meant to be off, so it is left alone.
TEST_F(VideoSettingsControllerTest, WindowSessionsAddThreeSecondsToPositiveMargins)
{
    EXPECT_DOUBLE_EQ(settingsFor("FireTV", {800, 600}, false, 42).playbackAccelerationMargin, 4.5);
    EXPECT_DOUBLE_EQ(settingsFor("SonyTV", {800, 600}, false, 42).playbackAccelerationMargin, -1);
    // A fragmented-MP4 LG session of a window has a key frame every 10 frames.
    EXPECT_EQ(settingsFor("LGTVNative", {800, 600}, true, 42).maxKeyFrameInterval, 10u);

    session.alias = "FireTV";
    session.windowNumber = 42;
    // settingsFor() drops its controller, so this part builds one by hand to read the margin in
    // force.
    VideoSettingsController controller(session, factory());
    controller.initializeVideoSettingsForFrameSize({800, 600});
    // The settings hold the margin in seconds as a double, while the margin in force is an integer
    // in nanoseconds: 4.5 s is 4,500,000,000.
    EXPECT_EQ(controller.currentPlaybackAccelerationMargin(), 4'500'000'000);
    // The margin handed to the TV is the one before the window's increase.
    EXPECT_EQ(session.deviceMargin, 1.5);
}

TEST_F(VideoSettingsControllerTest, EncoderChoiceKeepsAWorkingHardwareEncoderAndStartsInTierTwo)
{
    session.alias = "FireTV";
    VideoSettingsController controller(session, factory());
    controller.initializeH264EncoderForFrameSize({1920, 1080});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], std::make_pair(true, true));
    EXPECT_FALSE(controller.isUsingX264Encoder());
    // The session hears of a playback URL when the software encoder is chosen at the start; an
    // empty one shows that no fallback took place.
    EXPECT_EQ(session.playbackURL, "");
    EXPECT_EQ(controller.currentAdaptiveSettingsTier(), 2u);
    ASSERT_EQ(encoders[0]->rates.size(), 1u);
    // Tier 2 lies two steps of 483,333 below the maximum: 1,500,000 − 966,666 = 533,334.
    EXPECT_EQ(encoders[0]->rates[0].maxBytesPerSecond, 533'334u);
    // Margin of tier 2 while the session is young: 1.5 + 2 × 5/3.
    EXPECT_NEAR(controller.currentPlaybackAccelerationMargin() / 1e9, 4.8333, 1e-3);

    // SonyTV, whose margin is -1, starts in tier 0 at its full rate instead of tier 2.
    session.alias = "SonyTV";
    VideoSettingsController sony(session, factory());
    sony.initializeH264EncoderForFrameSize({1920, 1080});
    EXPECT_EQ(sony.currentAdaptiveSettingsTier(), 0u);
}

TEST_F(VideoSettingsControllerTest, WithoutHardwareEncoderA4KSessionFallsBackToX264At1080p)
{
    hardwareWorks = false;
    // Starts the height setting at 2160 so that the change to 1080 below can only come from the
    // fallback.
    platform::UserDefaults::standardUserDefaults().setInteger("videoStreamHeight", 2160);
    session.alias = "FireTV";
    VideoSettingsController controller(session, factory());
    controller.initializeH264EncoderForFrameSize({3840, 2160});
    // Two requests: the hardware one that was refused, then x264.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1], std::make_pair(false, false));
    EXPECT_TRUE(controller.isUsingX264Encoder());
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults().integerForKey("videoStreamHeight"), 1080);
    EXPECT_EQ(session.playbackURL, "mirror://VovEduvir?noHWEncoder=true");
    const VideoSettings s = controller.videoSettings();
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.height, 1080u);
    // The encoder itself was created at 1080p, so the settings were reduced before the second
    // request and not after it.
    EXPECT_EQ(encoders[0]->settings.width, 1920u);
    EXPECT_DOUBLE_EQ(s.playbackAccelerationMargin, 4.5); // 1.5 + 3 for the software encoder
}

// A hardware encoder that gives up during the session is replaced by x264, with the settings
// of the software encoder (at most 1080p, 3 s more base margin) in the tier the session was
// in, with the acceleration margin in force (grown by an acceleration); the TV, which plays
// the stream already, keeps its URL. The session does not try the hardware encoder again when
// it makes an encoder for a new size.
TEST_F(VideoSettingsControllerTest, AHardwareEncoderThatFailsIsReplacedByX264InTheTierInForce)
{
    platform::UserDefaults::standardUserDefaults().setInteger("videoStreamHeight", 2160);
    session.alias = "FireTV";
    VideoSettingsController controller(session, factory());
    controller.initializeH264EncoderForFrameSize({3840, 2160});
    controller.updateStreamSettingsForTier(1, false);
    // Adds 0.25 s to the margin of tier 1, as an acceleration during the session would. The sum
    // matches no tier's own margin, so finding it again after the replacement proves that it was
    // carried over and not worked out anew.
    const int64_t marginInForce = controller.currentPlaybackAccelerationMargin() + 250'000'000;
    controller.setCurrentPlaybackAccelerationMargin(marginInForce);
    ASSERT_EQ(encoders.size(), 1u);
    // The call must be harmless while the encoder works, and must not mark the hardware as failed.
    EXPECT_FALSE(controller.replaceFailedHardwareEncoder()) << "a working encoder stays";
    EXPECT_FALSE(controller.hasHardwareEncoderFailed());

    encoders[0]->failed = true;
    EXPECT_TRUE(controller.replaceFailedHardwareEncoder());
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1], std::make_pair(false, false));
    EXPECT_TRUE(controller.isUsingX264Encoder());
    EXPECT_TRUE(encoders[0]->terminateOperation());
    EXPECT_EQ(platform::UserDefaults::standardUserDefaults().integerForKey("videoStreamHeight"), 1080);
    EXPECT_EQ(controller.videoSettings().width, 1920u);
    EXPECT_EQ(controller.videoSettings().height, 1080u);
    EXPECT_EQ(encoders[1]->settings.height, 1080u);
    // This is the base margin, 1.5 + 3 for the software encoder. It changes with the replacement,
    // while the margin in force, checked below, does not.
    EXPECT_DOUBLE_EQ(controller.videoSettings().playbackAccelerationMargin, 4.5);
    EXPECT_EQ(controller.currentAdaptiveSettingsTier(), 1u);
    EXPECT_EQ(controller.currentPlaybackAccelerationMargin(), marginInForce);
    ASSERT_FALSE(encoders[1]->rates.empty());
    // Tier 1 is worked out from the 1080p maximum, 1,500,000 − 483,333 = 1,016,667, and no longer
    // from the 3,000,000 of the 4K stream the session began with.
    EXPECT_EQ(encoders[1]->rates.back().maxBytesPerSecond, 1'016'667u);
    EXPECT_EQ(session.playbackURL, "");
    // Nothing is left to replace once x264 runs, yet the failure stays on record; that record
    // keeps later encoders away from the hardware.
    EXPECT_FALSE(controller.replaceFailedHardwareEncoder());
    EXPECT_TRUE(controller.hasHardwareEncoderFailed());

    // A new size later in the session (a receiver's quality tier): x264 again.
    controller.initializeH264EncoderForFrameSize({1280, 720});
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[2], std::make_pair(false, false));
    EXPECT_TRUE(controller.isUsingX264Encoder());
    EXPECT_EQ(session.playbackURL, "");
}

// A hardware encoder that cannot be opened at the start is not tried again either.
TEST_F(VideoSettingsControllerTest, AHardwareEncoderThatDidNotOpenIsNotTriedAgain)
{
    hardwareWorks = false;
    VideoSettingsController controller(session, factory());
    controller.initializeH264EncoderForFrameSize({1920, 1080});
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(session.playbackURL, VideoSettingsController::kSoftwareEncoderURL);
    // Cleared so that a second announcement of the software encoder would show up below.
    session.playbackURL.clear();
    controller.initializeH264EncoderForFrameSize({1920, 1080});
    // One new request instead of two: the refused hardware attempt is skipped and x264 is asked
    // for directly.
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[2], std::make_pair(false, false));
    EXPECT_EQ(session.playbackURL, "") << "the TV was told once";
}

// Once the session's delivery stopped, a failed encoder is not replaced and no encoder is made
// for a new size: a replacement racing the stop makes nothing that outlives the session.
TEST_F(VideoSettingsControllerTest, NoEncoderIsMadeOnceTheSessionStopped)
{
    VideoSettingsController controller(session, factory());
    controller.initializeH264EncoderForFrameSize({1920, 1080});
    ASSERT_EQ(encoders.size(), 1u);
    // The failure is set before the stop, so the stop is what prevents the replacement, not the
    // lack of a reason for one.
    encoders[0]->failed = true;
    controller.stop();
    EXPECT_TRUE(encoders[0]->terminateOperation());
    EXPECT_FALSE(controller.replaceFailedHardwareEncoder());
    controller.initializeH264EncoderForFrameSize({1280, 720});
    // Still the single request from the start, so neither the replacement nor the new size reached
    // the factory.
    EXPECT_EQ(made.size(), 1u);
}

// The result depends on the machine, so the test accepts either encoder and checks that the
// controller's answer agrees with what the encoder says of itself. The URL and the size are
// checked when x264 was chosen.
TEST_F(VideoSettingsControllerTest, RealEncodersWithoutHardwareGiveX264)
{
    session.alias = "FireTV";
    VideoSettingsController controller(session); // the program's own encoder factory
    controller.initializeH264EncoderForFrameSize({1920, 1080});
    ASSERT_TRUE(controller.h264Encoder());
    EXPECT_EQ(controller.isUsingX264Encoder(), !controller.h264Encoder()->isHWAccelerated());
    if (controller.isUsingX264Encoder()) {
        EXPECT_EQ(session.playbackURL, VideoSettingsController::kSoftwareEncoderURL);
        EXPECT_EQ(controller.h264Encoder()->streamWidth(), 1920u);
        EXPECT_EQ(controller.h264Encoder()->streamHeight(), 1080u);
    }
}

// Tiers are derived from the current settings, so each change of size or alias is followed by
// updateAdaptiveSettingsTiers() and a new read of the tiers.
TEST_F(VideoSettingsControllerTest, TierFigures)
{
    VideoSettingsController controller(session, factory());
    controller.initializeVideoSettingsForFrameSize({1920, 1080});
    controller.updateAdaptiveSettingsTiers();
    auto tiers = controller.adaptiveSettingsTiers();
    // The rates fall in equal whole steps from the maximum towards a thirtieth of it: (1,500,000 −
    // 50,000) / 3 = 483,333 after truncation. Three steps remove 1,449,999, which leaves 50,001
    // and not 50,000.
    const uint64_t max1080[4] = {1'500'000, 1'016'667, 533'334, 50'001};
    // The margin grows by 5/3 s per tier, from 1.5 to 6.5, so a lower rate goes with a larger
    // margin.
    const double margins[4] = {1.5, 3.1667, 4.8333, 6.5};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tiers[i].dataRate.maxBytesPerSecond, max1080[i]) << i;
        EXPECT_NEAR(tiers[i].playbackAccelerationMargin, margins[i], 1e-3) << i;
    }
    controller.initializeVideoSettingsForFrameSize({1280, 720});
    controller.updateAdaptiveSettingsTiers();
    tiers = controller.adaptiveSettingsTiers();
    // The same rule at 720p: the step is 161,111, and 500,000 − 3 × 161,111 = 16,667.
    const uint64_t max720[4] = {500'000, 338'889, 177'778, 16'667};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tiers[i].dataRate.maxBytesPerSecond, max720[i]) << i;
    }
    session.alias = "SonyTV";
    controller.initializeVideoSettingsForFrameSize({1920, 1080});
    controller.updateAdaptiveSettingsTiers();
    tiers = controller.adaptiveSettingsTiers();
    // The minimum falls by a third of itself per tier, truncated to 166,666, so the last tier
    // keeps the remainder of 2.
    const uint64_t minSony[4] = {500'000, 333'334, 166'668, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tiers[i].dataRate.minBytesPerSecond, minSony[i]) << i;
        // A margin of -1 is carried through the tiers unchanged, since adding 5/3 would turn it
        // positive.
        EXPECT_EQ(tiers[i].playbackAccelerationMargin, -1.0) << i;
    }
}

// Walks the tiers up to 0 and down to 3. A lower tier number means a higher rate; an indication of
// -1 asks for a lower number and 1 for a higher one. Samples are the only input, and a move
// happens inside the call that delivers one, so each clock step is followed by another sample.
TEST_F(VideoSettingsControllerTest, TiersMoveOnlyAfterTheSignalHeld)
{
    session.alias = "FireTV";
    VideoSettingsController controller(session, factory());
    controller.initializeH264EncoderForFrameSize({1920, 1080});
    ASSERT_EQ(controller.currentAdaptiveSettingsTier(), 2u);

    // A small buffer (below 533,334 / 1.5 = 355,556) asks for more rate; 3 s are not enough.
    controller.adaptStreamSettingsForTSBufferSize(355'555);
    EXPECT_EQ(controller.adaptiveSettingsTierChangeIndication(), -1);
    // Exactly 3 s must not be enough; the extra millisecond further down is what tips it.
    clock.advance(3s);
    controller.adaptStreamSettingsForTSBufferSize(355'555);
    EXPECT_EQ(controller.currentAdaptiveSettingsTier(), 2u);
    clock.advance(1ms);
    controller.adaptStreamSettingsForTSBufferSize(355'555);
    EXPECT_EQ(controller.currentAdaptiveSettingsTier(), 1u);
    EXPECT_EQ(controller.averagebufferSampleSize(), 0); // cleared on the way to tier 1
    EXPECT_EQ(controller.adaptiveSettingsTierChangeIndication(), 0);

    // Tier 1: below 677,778 held for more than 3 s reaches tier 0, samples kept.
    controller.adaptStreamSettingsForTSBufferSize(600'000);
    clock.advance(3001ms);
    controller.adaptStreamSettingsForTSBufferSize(600'000);
    EXPECT_EQ(controller.currentAdaptiveSettingsTier(), 0u);
    EXPECT_EQ(controller.averagebufferSampleSize(), 600'000);
    clock.advance(10s);
    controller.adaptStreamSettingsForTSBufferSize(600'000);
    controller.adaptStreamSettingsForTSBufferSize(600'000);
    EXPECT_EQ(controller.currentAdaptiveSettingsTier(), 0u); // the ceiling

    // A full buffer steps down after more than 2 s; the average covers the last 60 samples.
    for (int i = 0; i < 60; ++i) {
        controller.adaptStreamSettingsForTSBufferSize(3'000'000);
    }
    clock.advance(2s);
    controller.adaptStreamSettingsForTSBufferSize(3'000'000);
    EXPECT_EQ(controller.currentAdaptiveSettingsTier(), 0u);
    clock.advance(1ms);
    controller.adaptStreamSettingsForTSBufferSize(3'000'000);
    EXPECT_EQ(controller.currentAdaptiveSettingsTier(), 1u);

    // Down to tier 3, which is the floor.
    for (uint32_t expected : {2u, 3u, 3u}) {
        controller.adaptStreamSettingsForTSBufferSize(3'000'000);
        clock.advance(2001ms);
        controller.adaptStreamSettingsForTSBufferSize(3'000'000);
        EXPECT_EQ(controller.currentAdaptiveSettingsTier(), expected);
    }
    EXPECT_EQ(controller.adaptiveSettingsTierChangeIndication(), 1);
    EXPECT_EQ(encoders[0]->rates.back().maxBytesPerSecond, 50'001u);
}

// Covers the cases where a tier or its margin must not change: a session that has run for 70 s, a
// tier number past the last one, and a receiver that does not adapt.
TEST_F(VideoSettingsControllerTest, LateTierChangesKeepTheMarginAndPhilipsStaysPut)
{
    session.alias = "FireTV";
    VideoSettingsController controller(session, factory());
    controller.initializeH264EncoderForFrameSize({1920, 1080});
    const int64_t margin = controller.currentPlaybackAccelerationMargin();
    session.duration = 70;
    controller.updateStreamSettingsForTier(0, false);
    EXPECT_EQ(controller.currentAdaptiveSettingsTier(), 0u);
    // A young session would take tier 0's margin of 1.5 s here; this one keeps the roughly 4.83 s
    // it had from tier 2, although the tier itself changes.
    EXPECT_EQ(controller.currentPlaybackAccelerationMargin(), margin);
    controller.updateStreamSettingsForTier(4, true); // refused
    EXPECT_EQ(controller.currentAdaptiveSettingsTier(), 0u);

    session.alias = "PhilipsTV";
    session.duration = 0;
    VideoSettingsController philips(session, factory());
    philips.initializeH264EncoderForFrameSize({1920, 1080});
    // Ten full-buffer samples spread over 9 s would be long enough for a step down elsewhere. The
    // average of 0 shows that for this receiver the samples are not even collected.
    for (int i = 0; i < 10; ++i) {
        philips.adaptStreamSettingsForTSBufferSize(10'000'000);
        clock.advance(1s);
    }
    EXPECT_EQ(philips.currentAdaptiveSettingsTier(), 0u);
    EXPECT_EQ(philips.averagebufferSampleSize(), 0);
}

// The Samsung quality tiers, 1 to 4, are a scale of their own beside the adaptive tiers. Choosing
// one changes size, frame rate and maximum rate, while the adaptive tier stays 0 and its rate
// follows the new maximum.
TEST_F(VideoSettingsControllerTest, SamsungReceiverTiers)
{
    // The logger has to be ready before the calls below, because the refused tiers are checked
    // through the text they log.
    KRVNLogger::instance().prepare();
    session.alias = "SamsungTVNative";
    VideoSettingsController controller(session, factory());
    controller.initializeH264EncoderForFrameSize({1920, 1080});
    EXPECT_EQ(controller.currentAdaptiveSettingsTierSamsungTizen(), 2);
    struct Case {
        uint32_t tier, width, height, fps;
        uint64_t max;
    };
    for (const Case& c : std::vector<Case>{{1, 1920, 1080, 30, 1'500'000}, {3, 1280, 720, 25, 750'000},
                                           {4, 1280, 720, 25, 500'000}, {2, 1920, 1080, 25, 1'000'000}}) {
        controller.setSamsungNativeQualityTier(c.tier, false);
        const VideoSettings s = controller.videoSettings();
        EXPECT_EQ(s.width, c.width) << c.tier;
        EXPECT_EQ(s.height, c.height) << c.tier;
        EXPECT_EQ(s.framesPerSecond, c.fps) << c.tier;
        EXPECT_EQ(s.dataRateVT.maxBytesPerSecond, c.max) << c.tier;
        EXPECT_EQ(controller.currentAdaptiveSettingsTier(), 0u);
        EXPECT_EQ(controller.adaptiveSettingsTiers()[0].dataRate.maxBytesPerSecond, c.max);
        EXPECT_EQ(controller.currentAdaptiveSettingsTierSamsungTizen(), static_cast<int32_t>(c.tier));
    }
    // 5 is outside the range: the call logs an error and the tier stays at 2, the last case of the
    // loop.
    controller.setSamsungNativeQualityTier(5, false);
    EXPECT_EQ(controller.currentAdaptiveSettingsTierSamsungTizen(), 2);

    // Fragmented MP4: always 1080p30, a key frame every 15 frames, 1,000,000 bytes/s.
    session.cmaf = true;
    // The highest and lowest quality give the same stream here, but the chosen number is still
    // stored, which is why 4 is read back further down.
    for (uint32_t tier : {1u, 4u}) {
        controller.setSamsungNativeQualityTier(tier, false);
        const VideoSettings s = controller.videoSettings();
        EXPECT_EQ(s.width, 1920u);
        EXPECT_EQ(s.framesPerSecond, 30u);
        EXPECT_EQ(s.maxKeyFrameInterval, 15u);
        EXPECT_EQ(s.dataRateVT.maxBytesPerSecond, 1'000'000u);
    }

    session.alias = "LGTVNative";
    // A receiver that is not a Samsung one is refused, so the tier stays at the 4 set by the loop
    // above and does not become 3.
    controller.setSamsungNativeQualityTier(3, false);
    EXPECT_EQ(controller.currentAdaptiveSettingsTierSamsungTizen(), 4);

    // Flushed first so that the messages are in the file before it is read.
    KRVNLogger::instance().flush();
    const std::string log = tavtest::readFile(*KRVNLogger::instance().currentLogPath());
    EXPECT_NE(log.find("ERROR: Unexpected Samsung native app quality tier 5"), std::string::npos);
    EXPECT_NE(log.find("ERROR: Setting the Samsung native app quality tier (to 3) for a wrong device type \"LGTVNative\""),
              std::string::npos);
    EXPECT_NE(log.find("Samsung CMAF Device Found"), std::string::npos);
}

// A change applies to both forms of the margin, the seconds in the settings and the nanoseconds in
// force: 1.5 − 0.5 gives 1.0 and 1,000,000,000. With -1 it is ignored, as adding 3 would otherwise
// yield 2 and enable the margin.
TEST_F(VideoSettingsControllerTest, AccelerationMarginChangesOnlyWhileEnabled)
{
    session.alias = "FireTV";
    VideoSettingsController controller(session, factory());
    controller.initializeVideoSettingsForFrameSize({1920, 1080});
    controller.increaseAccelerationMarginBy(-0.5);
    EXPECT_DOUBLE_EQ(controller.videoSettings().playbackAccelerationMargin, 1.0);
    EXPECT_EQ(controller.currentPlaybackAccelerationMargin(), 1'000'000'000);
    session.alias = "SonyTV";
    controller.initializeVideoSettingsForFrameSize({1920, 1080});
    controller.increaseAccelerationMarginBy(3.0);
    EXPECT_DOUBLE_EQ(controller.videoSettings().playbackAccelerationMargin, -1);
    EXPECT_EQ(controller.currentPlaybackAccelerationMargin(), -1'000'000'000);
}

} // namespace
