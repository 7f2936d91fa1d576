// A television that drops its mirror stream and opens it again, as televisions do after a
// network hiccup or when their player restarts: the real engine on a private X server
// showing moving pictures, the device layer started through its facade by the device
// manager (as the program starts it), and a DLNA television of a family whose connections
// join the running stream (a Samsung) in a network namespace. The television's renderer
// answers the program's UPnP actions; its player is this test, which pulls the URL it
// was given from the television's address, drops it and opens it again. Each time it comes
// back, the first picture it decodes is the live one, not one from the session's start or
// from the store's oldest byte. Root only.
#include "KRVNCommon/H264AccessUnit.h"
#include "KRVNDLNA/facade/KorvaneTV.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "engine/MPEG2TSEncoder.h"
#include "engine/SampleProcessor.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/RealTimeSession.h"
#include "tests/engine/StreamReader.h"
#include "tests/fakes/FakeDLNARenderer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using enginetest::waitUntil;

// The family comes from the model: the capabilities list files it under "SamsungTV".
const tavtest::FakeDLNARenderer::Identity kTelevision{"5e2f1a00-7a11-4c0e-9a6b-0000000052b2", "[TV] Samsung Q60",
                                                      "Samsung Electronics", "QE55Q60RAT"};

// The presentation time (90 kHz) of the first picture a decoder gets out of the bytes.
std::optional<uint64_t> firstPicturePTS(const std::vector<uint8_t>& body)
{
    tavtest::TempDir dir;
    const auto file = dir / "received.ts";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    }
    const auto probe = enginetest::shell("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 " +
                                         file.string());
    const size_t digits = probe.output.find_first_of("0123456789");
    if (probe.status != 0 || digits == std::string::npos) return std::nullopt;
    return std::strtoull(probe.output.c_str() + digits, nullptr, 10);
}

// What the television got starts with an IDR picture and its parameter sets (not with a
// recovery point of the encoder's gradual refresh, whose pictures refer to ones the
// television never got), and every picture of it decodes without an error line, a missing
// reference among them. (ffprobe decodes: FFmpeg's null muxer would keep the 10 fps the
// stream tells Samsung televisions and complain of the times of 30.)
void expectDecodesFromItsStart(std::vector<uint8_t> body)
{
    body.resize(body.size() / 188 * 188);
    const auto packets = enginetest::parsePackets(body.data(), body.size());
    const auto frames = enginetest::reassemble(packets, MPEG2TSEncoder::kVideoPid);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(H264AccessUnit::startsDecoding(frames[0].data.data(), frames[0].data.size()))
        << "the first picture is no IDR picture with its parameter sets";
    // Up to the last picture's start: the body was cut in its middle.
    size_t end = packets.size();
    while (end > 0 && !(packets[end - 1].pid == MPEG2TSEncoder::kVideoPid && packets[end - 1].payloadUnitStart)) {
        --end;
    }
    body.resize((end - 1) * 188);
    tavtest::TempDir dir;
    const auto file = dir / "received.ts";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    }
    const auto counted = enginetest::shell("ffprobe -v error -select_streams v:0 -count_frames -count_packets "
                                           "-show_entries stream=nb_read_frames,nb_read_packets -of csv=p=0 " +
                                           file.string());
    const size_t comma = counted.output.find(',');
    ASSERT_TRUE(comma != std::string::npos && counted.output.find_first_not_of("0123456789,\n") == std::string::npos)
        << counted.output;
    EXPECT_EQ(std::stol(counted.output.substr(0, comma)), std::stol(counted.output.substr(comma + 1)))
        << "pictures decoded, pictures received";
}

} // namespace

TEST(MirrorReconnectRig, ATelevisionThatOpensTheStreamAgainGetsTheLivePicture)
{
    if (const auto why = tavtest::NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (const auto why = tavtest::XvfbServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    tavtest::PulseAudioServer::Absent noSoundServer;
    if (KorvaneTV::status() != 0) GTEST_SKIP() << "the device layer starts once per process: this needs a process of its own";
    auto rig = std::make_unique<tavtest::NetnsRig>();
    ASSERT_TRUE(rig->ok()) << rig->error();
    std::unique_ptr<tavtest::FakeDLNARenderer> tv;
    std::thread([&] {
        if (rig->enterTv()) {
            tv = std::make_unique<tavtest::FakeDLNARenderer>(tavtest::NetnsRig::kTvAddress, kTelevision,
                                                             TAV_UPNP_FIXTURES "/scpd");
        }
    }).join();
    ASSERT_TRUE(tv && tv->ok()) << "the television did not start";
    tavtest::XvfbServer x(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error();
    ::setenv("DISPLAY", x.displayName().c_str(), 1);
    const pid_t pictures = x.start({"ffplay", "-loglevel", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-x",
                                    "1280", "-y", "720", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"});
    ASSERT_GT(pictures, 0);
    platform::UserDefaults::standardUserDefaults().setBool("enableAudio", false);

    // The device layer as the program starts it: making the device manager starts it
    // through the facade, with the engine as its delegate.
    enginetest::MainLoopThread main;
    auto& layer = KorvaneTV_DevicesAndMedia::sharedInstance();
    enginetest::EngineUnderTest session(layer, main);
    MirroringEngine& engine = session.engine();
    // At the end, also after a failed assertion, as the program quits.
    enginetest::DeviceLayerQuit quit(main, engine, layer, [&] {
        x.stop(pictures);
        tv.reset();
        rig.reset();
    });
    std::shared_ptr<KRVNRendererDevice> device;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& listed : layer.detectedMediaRenderers()) {
                if (listed->uuid() == kTelevision.uuid) device = listed;
            }
            return device != nullptr;
        },
        30s))
        << "the television was not found";
    ASSERT_EQ(device->alias(), "SamsungTV");

    main.run([&] {
        session.manager().setCurrentDevice(device);
        engine.startMirroring();
    });
    ASSERT_TRUE(waitUntil([&] { return tv->transportState() == "PLAYING"; }, 30s)) << "the television was never told to play";
    const std::string url = tv->currentURI();
    ASSERT_NE(url.find("/mirror/"), std::string::npos) << url;
    const auto context = KRVNHLSClient::sharedClient().contextWithID(url.substr(url.rfind('/') + 1));
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->shouldResetForEachConnection()) << "the family's connections join the running stream";

    // The stream's presentation time at this moment (90 kHz, with the packer's lead).
    const auto liveEdge = [&engine]() -> uint64_t {
        const auto processor = engine.sampleProcessor();
        if (!processor || processor->startPlaybackTime() == 0) return 0;
        const uint64_t origin = processor->startPlaybackTime() + processor->playbackAccelerationAccumulatedTime();
        return (platform::Clock::host().nowNanos() - origin) * 9 / 100'000 + MPEG2TSEncoder::kPTSOffsetTicks;
    };

    // The television's player: from the television's address, as it would.
    const auto playerOfTheTelevision = [&] {
        auto player = enginetest::readerOfURL(url, [&rig] { return rig->enterTv(); });
        player->start();
        return player;
    };
    auto player = playerOfTheTelevision();
    ASSERT_TRUE(waitUntil([&] { return player->body().size() > 100 * 188; }, 20s)) << "the stream never came";
    ASSERT_TRUE(waitUntil([&] { return engine.currentState() == MirroringEngineStateMirroring; }, 10s));
    std::this_thread::sleep_for(8s);

    struct Case {
        const char* name;
        std::chrono::milliseconds away;
        bool probedMeanwhile; // another connection reads a moment meanwhile, and its pulls compact the store
    };
    for (const Case& c : {Case{"opens it again 2 s later", 2000ms, false}, Case{"opens it again at once", 0ms, false},
                          Case{"opens it again after a compaction", 2000ms, true}}) {
        SCOPED_TRACE(c.name);
        player->stop(); // the television drops the stream
        const auto dropped = std::chrono::steady_clock::now();
        if (c.probedMeanwhile) {
            const uint64_t droppedBefore = context->droppedLength();
            context->setCompactionThreshold(1 << 20);
            const auto probe = playerOfTheTelevision();
            std::this_thread::sleep_for(700ms);
            probe->stop();
            EXPECT_GT(context->droppedLength(), droppedBefore) << "the store was compacted while the television was away";
        }
        std::this_thread::sleep_until(dropped + c.away);
        const uint64_t cameBack = liveEdge();
        player = playerOfTheTelevision();
        std::this_thread::sleep_for(4s);
        const auto first = firstPicturePTS(player->body());
        ASSERT_TRUE(first) << "nothing decodable in " << player->body().size() << " bytes";
        const double behind = (static_cast<double>(cameBack) - static_cast<double>(*first)) / 90'000;
        std::printf("%s: the first picture %.2f s from the live edge\n", c.name, -behind);
        EXPECT_LT(std::abs(behind), 1.0) << "the first picture is " << behind << " s from the live edge (PTS "
                                        << *first / 90'000.0 << " s, the edge at " << cameBack / 90'000.0 << " s)";
        expectDecodesFromItsStart(player->body());
        // It plays on before it drops the stream again.
        std::this_thread::sleep_for(4s);
    }

    // The last connection plays on: 20 s of the stream as the television gets it keep the
    // timing that strict televisions check. Successive PCRs come at most 100 ms apart, no
    // video packet comes more than 100 ms after the last PCR (a packet's time: its picture's
    // on the program clock, the presentation time less the packer's lead), and no PES
    // presents more than 400 ms after the last PCR.
    std::this_thread::sleep_for(12s);
    std::vector<uint8_t> played = player->body();
    player->stop();
    played.resize(played.size() / 188 * 188);
    const auto packets = enginetest::parsePackets(played.data(), played.size());
    std::optional<uint64_t> firstPCR;
    std::optional<uint64_t> lastPCR; // 90 kHz
    std::optional<uint64_t> picture; // the presentation time of the video PES under way
    size_t videoPackets = 0;
    size_t late = 0;
    size_t overLead = 0;
    int64_t latest = INT64_MIN;
    int64_t largestLead = INT64_MIN;
    int64_t largestPCRGap = 0;
    for (const auto& packet : packets) {
        if (packet.pcr27MHz) {
            const uint64_t pcr = *packet.pcr27MHz / 300;
            if (lastPCR) largestPCRGap = std::max(largestPCRGap, static_cast<int64_t>(pcr - *lastPCR));
            lastPCR = pcr;
            if (!firstPCR) firstPCR = lastPCR;
        }
        const bool media = packet.pid == MPEG2TSEncoder::kVideoPid || packet.pid == MPEG2TSEncoder::kAudioPid;
        if (!media || packet.payload.empty() || !lastPCR) continue;
        if (packet.payloadUnitStart) {
            const auto pts = static_cast<int64_t>(enginetest::readPTS(packet.payload.data() + 9));
            const int64_t lead = pts - static_cast<int64_t>(*lastPCR);
            largestLead = std::max(largestLead, lead);
            overLead += lead > 36'000;
            if (packet.pid == MPEG2TSEncoder::kVideoPid) picture = static_cast<uint64_t>(pts);
        }
        if (packet.pid == MPEG2TSEncoder::kVideoPid && picture) {
            ++videoPackets;
            const int64_t after = static_cast<int64_t>(*picture - MPEG2TSEncoder::kPTSOffsetTicks) -
                                  static_cast<int64_t>(*lastPCR);
            latest = std::max(latest, after);
            late += after > 9'000;
        }
    }
    ASSERT_TRUE(firstPCR);
    const double seconds = static_cast<double>(*lastPCR - *firstPCR) / 90'000;
    std::printf("%zu video packets over %.1f s: the latest %.1f ms after its PCR, the largest PTS lead %.1f ms, the "
                "largest gap between PCRs %.1f ms\n",
                videoPackets, seconds, latest / 90.0, largestLead / 90.0, largestPCRGap / 90.0);
    EXPECT_GE(seconds, 19.0);
    EXPECT_LE(largestPCRGap, 9'000) << "successive PCRs " << largestPCRGap / 90.0 << " ms apart";
    EXPECT_EQ(late, 0u) << "video packets more than 100 ms after the last PCR, the latest " << latest / 90.0 << " ms";
    EXPECT_EQ(overLead, 0u) << "PES presenting more than 400 ms after the last PCR, up to " << largestLead / 90.0 << " ms";
    EXPECT_TRUE(session.errors().empty()) << "error code " << session.errors().front();
}
