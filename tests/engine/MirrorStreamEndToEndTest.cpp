// A whole mirroring session on a private X server: the real engine, capture, encoders and
// packer, served by the real local HTTP server under "/mirror/<context>", read by ffprobe
// and ffmpeg. Only the device layer is a stand-in (FireTVDeviceLayer).

#include "engine/MirroringEngine.h"

#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "engine/SampleProcessor.h"
#include "platform/UserDefaults.h"

#include "tests/engine/LoopbackFireTVDeviceLayer.h"
#include "tests/engine/RealTimeSession.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace std::chrono_literals;

namespace {

using enginetest::FireTVDeviceLayer;
using enginetest::shell;
using enginetest::waitUntil;

} // namespace

TEST(MirrorStreamEndToEnd, FFmpegPlaysTheMirrorStreamFromTheLocalServer)
{
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    tavtest::XvfbServer x(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error();
    ::setenv("DISPLAY", x.displayName().c_str(), 1);
    // No sound server: the session carries generated silence.
    tavtest::PulseAudioServer::Absent noSoundServer;
    platform::UserDefaults::standardUserDefaults().setBool("enableAudio", false);
    // Something that moves on the screen.
    x.start({"xclock", "-update", "1"});

    enginetest::MainLoopThread main;
    KRVNHLSClient registry;
    FireTVDeviceLayer layer(registry, main.loop());
    enginetest::EngineUnderTest session(layer, main);
    MirroringEngine* engine = &session.engine();
    main.run([&] { session.manager().setCurrentDevice(layer.device()); });

    KRVNHTTPServer::Options options;
    options.firstPort = 0;
    options.bindAddress = "127.0.0.1";
    options.delegate = engine;
    options.hlsClient = &registry;
    options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
    KRVNHTTPServer server(options);
    ASSERT_TRUE(server.start());

    main.run([&] { engine->startMirroring(); });
    ASSERT_TRUE(waitUntil([&] { return !layer.contextID().empty(); }, 10s));
    EXPECT_EQ(layer.playedURL().rfind("mirror://VovEduvir", 0), 0u) << layer.playedURL();
    ASSERT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateMirroring; }, 10s));
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/mirror/" + layer.contextID();

    const auto probe = shell("ffprobe -v error -show_streams " + url);
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("width=1280"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("height=720"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sample_rate=44100"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("channels=2"), std::string::npos) << probe.output;
    const auto processor = engine->sampleProcessor();
    ASSERT_TRUE(processor);
    EXPECT_TRUE(processor->isDeliveringMediaData());

    const auto play = shell("ffmpeg -nostdin -v error -t 30 -i " + url + " -f null -");
    EXPECT_EQ(play.status, 0);
    EXPECT_EQ(play.output, "");

    // The stop: the TV reports Stopped, and stream generation of a Fire TV ends 4 s later.
    main.run([&] { engine->stopMirroringWithCompletionBlock(nullptr); });
    EXPECT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateIdle; }, 12s));
    EXPECT_EQ(engine->tsDataProvider(), nullptr);
    const auto errors = session.errors();
    EXPECT_TRUE(errors.empty()) << errors.front();

    server.stop();
}
