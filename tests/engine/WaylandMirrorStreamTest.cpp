// Mirroring a Wayland desktop: a private sway session with its screen-cast portal and
// PipeWire, where a terminal paints four colour bars; the real engine records the screen the
// portal shares, encodes and packs it, the real local HTTP server serves it under
// "/mirror/<context>", and ffmpeg pulls and decodes it. Only the device layer is a stand-in
// (FireTVDeviceLayer). The portal's dialog is the desktop's chooser, which the test answers.

#include "engine/MirroringEngine.h"

#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "engine/CaptureEngine.h"
#include "engine/DMRManager.h"
#include "platform/ScreenCastConsent.h"
#include "platform/UserDefaults.h"

#include "tests/engine/LoopbackFireTVDeviceLayer.h"
#include "tests/engine/RealTimeSession.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaylandSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using enginetest::EngineUnderTest;
using enginetest::FireTVDeviceLayer;
using enginetest::MainLoopThread;
using enginetest::shell;
using enginetest::waitUntil;

platform::UserDefaults& waylandSettings()
{
    return platform::UserDefaults::standardUserDefaults();
}

// This process as a program of the desktop (it finds the desktop through its environment),
// showing the colour bars; a session without sound and without a kept consent.
struct WaylandScreen {
    WaylandScreen()
    {
        if (!desktop.ok()) {
            return;
        }
        for (const auto& [name, value] : desktop.environment()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        waylandSettings().setBool("enableAudio", false);
        waylandSettings().removeObjectForKey(platform::ScreenCastConsent::kRestoreTokenKey);
        patternShown = desktop.startPattern();
    }
    ~WaylandScreen()
    {
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        waylandSettings().removeObjectForKey(platform::ScreenCastConsent::kRestoreTokenKey);
    }
    std::string token() const { return waylandSettings().stringForKey(platform::ScreenCastConsent::kRestoreTokenKey); }

    tavtest::WaylandSession desktop;
    tavtest::PulseAudioServer::Absent noSoundServer;
    bool patternShown = false;
};

// The colour of one pixel of an RGB picture.
struct BarColour {
    int r, g, b;
};
BarColour pixelAt(const std::string& pictures, size_t picture, int width, int height, int x, int y)
{
    const size_t at = picture * static_cast<size_t>(width * height * 3) + static_cast<size_t>((y * width + x) * 3);
    return {static_cast<uint8_t>(pictures[at]), static_cast<uint8_t>(pictures[at + 1]),
            static_cast<uint8_t>(pictures[at + 2])};
}

bool nearColour(BarColour seen, BarColour expected)
{
    return std::abs(seen.r - expected.r) <= 48 && std::abs(seen.g - expected.g) <= 48 &&
           std::abs(seen.b - expected.b) <= 48;
}

std::string colourText(BarColour c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

} // namespace

TEST(WaylandMirrorStream, FFmpegDecodesTheScreenThePortalSharesAndAKeptConsentSkipsTheDialog)
{
    if (const auto reason = tavtest::WaylandSession::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    WaylandScreen screen;
    ASSERT_TRUE(screen.desktop.ok()) << screen.desktop.error();
    ASSERT_TRUE(screen.patternShown) << screen.desktop.logOf("foot");
    ASSERT_TRUE(CaptureEngine::usesScreenCastPortal());
    EXPECT_FALSE(CaptureEngine::isScreenRecordingAllowed()) << "no consent is kept yet";

    MainLoopThread mainLoop;
    auto& loop = mainLoop.loop();
    KRVNHLSClient registry;
    FireTVDeviceLayer layer(registry, loop);
    EngineUnderTest session(layer, mainLoop);
    MirroringEngine* engine = &session.engine();
    mainLoop.run([&] { session.manager().setCurrentDevice(layer.device()); });
    const auto server = enginetest::startLoopbackServer(*engine, registry);
    ASSERT_TRUE(server);

    // The first session asks in the portal's dialog, and keeps the consent.
    mainLoop.run([&] { engine->startMirroring(); });
    ASSERT_TRUE(waitUntil([&] { return !layer.contextID().empty(); }, 20s)) << screen.desktop.logOf("xdpw");
    ASSERT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateMirroring; }, 10s));
    EXPECT_EQ(screen.desktop.chooserCalls(), 1);
    EXPECT_FALSE(screen.token().empty());
    EXPECT_TRUE(CaptureEngine::isScreenRecordingAllowed());

    // 20 s of the stream as a television pulls it, decoded to small pictures.
    tavtest::TempDir dir;
    const auto pictures = dir / "pictures.rgb";
    constexpr int kWidth = 64;
    constexpr int kHeight = 36;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server->port()) + "/mirror/" + layer.contextID();
    const auto pulled = shell("ffmpeg -nostdin -v error -t 20 -i " + url + " -an -fps_mode passthrough -vf scale=" +
                              std::to_string(kWidth) + ":" + std::to_string(kHeight) +
                              " -pix_fmt rgb24 -f rawvideo " + pictures.string());
    EXPECT_EQ(pulled.status, 0);
    EXPECT_EQ(pulled.output, "");
    const std::string decoded = tavtest::readFile(pictures);
    const size_t count = decoded.size() / (kWidth * kHeight * 3);
#if defined(TAV_ADDRESS_SANITIZER)
    // (Instrumented on a busy machine, the capture can fall a few pictures behind.)
    constexpr size_t kAtLeast = 25u * 20;
#else
    constexpr size_t kAtLeast = 29u * 20;
#endif
    EXPECT_GE(count, kAtLeast) << "pictures in 20 s of the stream";
    ASSERT_GT(count, 0u);
    // The bars, in the first picture, one in the middle and the last.
    for (size_t picture : {size_t{0}, count / 2, count - 1}) {
        SCOPED_TRACE("picture " + std::to_string(picture) + " of " + std::to_string(count));
        const BarColour red = pixelAt(decoded, picture, kWidth, kHeight, 8, 12);
        const BarColour green = pixelAt(decoded, picture, kWidth, kHeight, 24, 18);
        const BarColour blue = pixelAt(decoded, picture, kWidth, kHeight, 40, 18);
        const BarColour white = pixelAt(decoded, picture, kWidth, kHeight, 56, 18);
        EXPECT_TRUE(nearColour(red, {255, 0, 0})) << colourText(red);
        EXPECT_TRUE(nearColour(green, {0, 255, 0})) << colourText(green);
        EXPECT_TRUE(nearColour(blue, {0, 0, 255})) << colourText(blue);
        EXPECT_TRUE(nearColour(white, {255, 255, 255})) << colourText(white);
    }

    mainLoop.run([&] { engine->stopMirroringWithCompletionBlock(nullptr); });
    ASSERT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateIdle; }, 12s));

    // The second session starts from the kept consent: no dialog.
    mainLoop.run([&] { engine->startMirroring(); });
    ASSERT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateMirroring; }, 20s));
    const std::string again =
        "http://127.0.0.1:" + std::to_string(server->port()) + "/mirror/" + layer.contextID();
    const auto second = shell("ffmpeg -nostdin -v error -t 3 -i " + again + " -f null -");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.output, "");
    EXPECT_EQ(screen.desktop.chooserCalls(), 1) << "the kept consent was not used";
    mainLoop.run([&] { engine->stopMirroringWithCompletionBlock(nullptr); });
    EXPECT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateIdle; }, 12s));
    const auto errors = session.errors();
    EXPECT_TRUE(errors.empty()) << errors.front();
    server->stop();
}

// A cancelled dialog is a refusal: no session starts, the screen capture error is reported,
// and a consent kept from before (which the portal no longer honours) is forgotten. When the
// desktop stops sharing during a session, the session ends with the same error.
TEST(WaylandMirrorStream, ARefusalStartsNoSessionAndAnEndOfSharingEndsTheSession)
{
    if (const auto reason = tavtest::WaylandSession::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    WaylandScreen screen;
    ASSERT_TRUE(screen.desktop.ok()) << screen.desktop.error();
    ASSERT_TRUE(screen.patternShown) << screen.desktop.logOf("foot");
    MainLoopThread mainLoop;
    auto& loop = mainLoop.loop();
    KRVNHLSClient registry;
    FireTVDeviceLayer layer(registry, loop);
    EngineUnderTest session(layer, mainLoop);
    MirroringEngine* engine = &session.engine();
    mainLoop.run([&] { session.manager().setCurrentDevice(layer.device()); });

    waylandSettings().setObject(platform::ScreenCastConsent::kRestoreTokenKey, "a-consent-the-portal-forgot");
    screen.desktop.setChooserAnswer(false);
    mainLoop.run([&] { engine->startMirroring(); });
    ASSERT_TRUE(waitUntil([&] { return !session.errors().empty(); }, 20s));
    EXPECT_EQ(session.errors(), std::vector<int>{MirroringEngine::kErrorScreenCapture});
    EXPECT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateIdle; }, 10s));
    EXPECT_TRUE(layer.playedURL().empty()) << "the TV was asked to play";
    EXPECT_EQ(screen.desktop.chooserCalls(), 1);
    EXPECT_EQ(screen.token(), "");
    EXPECT_FALSE(CaptureEngine::isScreenRecordingAllowed());

    // Allowed this time; then the desktop stops sharing.
    screen.desktop.setChooserAnswer(true);
    mainLoop.run([&] { engine->startMirroring(); });
    ASSERT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateMirroring; }, 20s))
        << screen.desktop.logOf("xdpw");
    EXPECT_EQ(screen.desktop.chooserCalls(), 2);
    screen.desktop.stopSharing();
    ASSERT_TRUE(waitUntil([&] { return session.errors().size() == 2; }, 10s)) << "the lost stream was not noticed";
    EXPECT_EQ(session.errors().back(), MirroringEngine::kErrorScreenCapture);
    EXPECT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateIdle; }, 15s));
}
