// A whole mirroring session on a private X server: the real engine, capture, encoders and
// packer (or muxer), served by the real local HTTP server under "/mirror/<context>" (or as
// framed CMAF under "/spiegel"), read by ffprobe and ffmpeg. Only the device layer is a
// stand-in (FireTVDeviceLayer, CastDeviceLayer).

#include "engine/MirroringEngine.h"

#include "KRVNDLNA/server/KRVNCMAFResponse.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "engine/CMAFFragmentRecord.h"
#include "engine/DMRManager.h"
#include "engine/MPEG2TSEncoder.h"
#include "engine/SampleProcessor.h"
#include "KRVNCommon/H264AccessUnit.h"
#include "platform/Clock.h"
#include "platform/AsioMainLoop.h"
#include "platform/DisplayConfiguration.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/HardwareEncoderStandIn.h"
#include "tests/engine/LoopbackFireTVDeviceLayer.h"
#include "tests/engine/RealTimeSession.h"
#include "tests/engine/StreamReader.h"
#include "tests/support/TempDir.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Device = MirroringEngine::Device;
using enginetest::CastDeviceLayer;
using enginetest::FireTVDeviceLayer;

using enginetest::EngineUnderTest;
using enginetest::MainLoopThread;
using enginetest::shell;
using enginetest::StreamReader;
using enginetest::waitUntil;

// A private X server with a clock that moves on it, shown to the capture; a session without
// a sound server and without sound.
struct MirroredScreen {
    MirroredScreen() : x(1280, 720)
    {
        if (!x.ok()) {
            return;
        }
        ::setenv("DISPLAY", x.displayName().c_str(), 1);
        platform::UserDefaults::standardUserDefaults().setBool("enableAudio", false);
        x.start({"xclock", "-update", "1"});
    }
    tavtest::XvfbServer x;
    tavtest::PulseAudioServer::Absent noSoundServer;
};

// One frame of a "/spiegel" body, unscrambled.
struct SpiegelFrame {
    int64_t sequenceNumber = 0;
    int64_t flags = 0;
    std::vector<uint8_t> fragment;
};

// The whole frames of a "/spiegel" body (a last frame cut short is left out); a frame
// without the magic ends the list and is reported.
std::vector<SpiegelFrame> spiegelFrames(const std::vector<uint8_t>& body)
{
    const auto le = [](const uint8_t* p, int bytes) {
        uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
        return value;
    };
    std::vector<uint8_t> plain(body);
    for (auto& byte : plain) byte ^= KRVNCMAFResponse::kDefaultScramblingByte;
    std::vector<SpiegelFrame> frames;
    size_t at = 0;
    while (plain.size() - at >= KRVNCMAFResponse::kFrameHeaderSize) {
        const uint8_t* header = plain.data() + at;
        if (std::string(reinterpret_cast<const char*>(header), 4) != "KORV") {
            ADD_FAILURE() << "no frame magic at " << at;
            break;
        }
        const size_t length = le(header + 4, 4);
        if (plain.size() - at - KRVNCMAFResponse::kFrameHeaderSize < length) break;
        SpiegelFrame frame;
        frame.sequenceNumber = static_cast<int64_t>(le(header + 24, 8));
        frame.flags = static_cast<int64_t>(le(header + 32, 8));
        const auto* start = header + KRVNCMAFResponse::kFrameHeaderSize;
        frame.fragment.assign(start, start + length);
        frames.push_back(std::move(frame));
        at += KRVNCMAFResponse::kFrameHeaderSize + length;
    }
    return frames;
}

// Whether the body starts the way a decoder can: the initialisation segment, then a
// fragment that begins with a key frame.
bool startsDecodable(const std::vector<SpiegelFrame>& frames)
{
    return frames.size() >= 2 && frames[0].flags == CMAFFragmentRecord::kFlagInitialisationSegment &&
           (frames[1].flags & CMAFFragmentRecord::kFlagKeyFrame) != 0;
}

// The distinct sequence and picture parameter sets that a decoder of the fragmented-MP4 bytes
// meets: those of the header (put in front of each key frame) and any the pictures carry.
std::pair<std::set<std::vector<uint8_t>>, std::set<std::vector<uint8_t>>> parameterSetsMet(const std::filesystem::path& file)
{
    const auto annexB = file.string() + ".h264";
    shell("ffmpeg -nostdin -v error -i " + file.string() + " -map 0:v -c copy -f h264 -y " + annexB);
    std::ifstream in(annexB, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::pair<std::set<std::vector<uint8_t>>, std::set<std::vector<uint8_t>>> sets;
    std::optional<size_t> unitStart;
    const auto take = [&](size_t end) {
        if (!unitStart || *unitStart >= end) return;
        while (end > *unitStart && bytes[end - 1] == 0) --end; // the next start code's leading zero
        const std::vector<uint8_t> unit(bytes.begin() + static_cast<std::ptrdiff_t>(*unitStart),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(end));
        const uint8_t type = unit.empty() ? 0 : unit[0] & 0x1F;
        if (type == H264AccessUnit::kSequenceParameterSet) sets.first.insert(unit);
        if (type == H264AccessUnit::kPictureParameterSet) sets.second.insert(unit);
    };
    for (size_t at = 0; at + 3 <= bytes.size(); ++at) {
        if (bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1) {
            take(at);
            unitStart = at + 3;
            at += 2;
        }
    }
    take(bytes.size());
    return sets;
}

// A mirroring session to the one Cast device on the network, whose receiver reads the framed
// stream from the real local HTTP server; started, not yet known to mirror.
struct CastMirroringSession {
    CastMirroringSession() : layer(mainLoop.loop()), session(layer, mainLoop), engine(session.engine())
    {
        mainLoop.run([&] { session.manager().setCurrentDevice(layer.device()); });
        server = enginetest::startLoopbackServer(engine, registry);
        if (server) {
            mainLoop.run([&] { engine.startMirroring(); });
        }
    }
    ~CastMirroringSession()
    {
        if (server) {
            server->stop();
        }
    }
    bool mirroring() { return waitUntil([&] { return engine.currentState() == MirroringEngineStateMirroring; }, 10s); }
    // The TV reports Stopped, and stream generation of a Cast device ends then.
    bool stop()
    {
        mainLoop.run([&] { engine.stopMirroringWithCompletionBlock(nullptr); });
        return waitUntil([&] { return engine.currentState() == MirroringEngineStateIdle; }, 12s);
    }

    MainLoopThread mainLoop;
    KRVNHLSClient registry;
    CastDeviceLayer layer;
    EngineUnderTest session;
    MirroringEngine& engine;
    std::unique_ptr<KRVNHTTPServer> server;
};

// Writes the frames a reader got into one file and checks that ffmpeg reads it without an
// error line (a missing reference among them) and that every picture decodes: a decoder
// drops pictures before the first key frame without a word.
void expectEveryPictureDecodes(const std::vector<SpiegelFrame>& frames)
{
    tavtest::TempDir dir;
    const auto file = dir / "received.mp4";
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto& frame : frames) {
            out.write(reinterpret_cast<const char*>(frame.fragment.data()),
                      static_cast<std::streamsize>(frame.fragment.size()));
        }
    }
    const auto decoded = shell("ffmpeg -nostdin -v error -i " + file.string() + " -f null -");
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.output, "");
    const auto counted = shell("ffprobe -v error -select_streams v:0 -count_frames -count_packets -show_entries "
                               "stream=nb_read_frames,nb_read_packets -of csv=p=0 " + file.string());
    const auto comma = counted.output.find(',');
    ASSERT_NE(comma, std::string::npos) << counted.output;
    EXPECT_EQ(std::stol(counted.output.substr(0, comma)), std::stol(counted.output.substr(comma + 1)))
        << "pictures decoded, pictures received";
}

} // namespace

TEST(MirrorStreamEndToEnd, FFmpegPlaysTheMirrorStreamFromTheLocalServer)
{
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    MirroredScreen screen;
    ASSERT_TRUE(screen.x.ok()) << screen.x.error();
    MainLoopThread mainLoop;
    auto& loop = mainLoop.loop();

    KRVNHLSClient registry;
    FireTVDeviceLayer layer(registry, loop);
    EngineUnderTest session(layer, mainLoop);
    MirroringEngine* engine = &session.engine();
    mainLoop.run([&] { session.manager().setCurrentDevice(layer.device()); });
    const auto server = enginetest::startLoopbackServer(*engine, registry);
    ASSERT_TRUE(server);

    mainLoop.run([&] { engine->startMirroring(); });
    ASSERT_TRUE(waitUntil([&] { return !layer.contextID().empty(); }, 10s));
    EXPECT_EQ(layer.playedURL().rfind("mirror://VovEduvir", 0), 0u) << layer.playedURL();
    ASSERT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateMirroring; }, 10s));
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server->port()) + "/mirror/" + layer.contextID();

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
    mainLoop.run([&] { engine->stopMirroringWithCompletionBlock(nullptr); });
    EXPECT_TRUE(waitUntil([&] { return engine->currentState() == MirroringEngineStateIdle; }, 12s));
    EXPECT_EQ(engine->tsDataProvider(), nullptr);
    const auto errors = session.errors();
    EXPECT_TRUE(errors.empty()) << errors.front();

    server->stop();
}

// A television that drops the stream and opens it again (or a second one that joins) gets
// the running stream from a place where decoding can start: the PAT and PMT, then a key
// frame with its parameter sets, made for it at once rather than at the next refresh.
TEST(MirrorStreamEndToEnd, AReaderThatReconnectsOrJoinsStartsAtAKeyFrameMadeForIt)
{
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    MirroredScreen screen;
    ASSERT_TRUE(screen.x.ok()) << screen.x.error();
    MainLoopThread mainLoop;
    auto& loop = mainLoop.loop();

    // A television whose connections join the running stream.
    KRVNHLSClient registry;
    FireTVDeviceLayer layer(registry, loop, false);
    EngineUnderTest session(layer, mainLoop);
    MirroringEngine* engine = &session.engine();
    mainLoop.run([&] { session.manager().setCurrentDevice(layer.device()); });
    const auto server = enginetest::startLoopbackServer(*engine, registry);
    ASSERT_TRUE(server);
    mainLoop.run([&] { engine->startMirroring(); });
    ASSERT_TRUE(waitUntil([&] { return !layer.contextID().empty(); }, 10s));
    const std::string path = "/mirror/" + layer.contextID();

    // The presentation time of the stream at this moment (90 kHz, with the packer's lead).
    const auto streamTimeNow = [&engine] {
        const auto processor = engine->sampleProcessor();
        const uint64_t origin = processor->startPlaybackTime() + processor->playbackAccelerationAccumulatedTime();
        return (platform::Clock::host().nowNanos() - origin) * 9 / 100'000 + MPEG2TSEncoder::kPTSOffsetTicks;
    };
    // What a connection got: its first packets are the PAT and the PMT, then a key frame whose
    // presentation time lies within half a second of when it came; ffmpeg decodes it all
    // without an error.
    const auto expectCleanStart = [&](const std::vector<uint8_t>& bytes, uint64_t cameAt, const std::string& name) {
        SCOPED_TRACE(name);
        ASSERT_GT(bytes.size(), 100u * 188);
        const auto packets = enginetest::parsePackets(bytes.data(), bytes.size() / 188 * 188);
        ASSERT_GE(packets.size(), 3u);
        EXPECT_EQ(packets[0].pid, MPEG2TSEncoder::kPATPid);
        EXPECT_EQ(packets[1].pid, MPEG2TSEncoder::kPMTPid);
        EXPECT_EQ(packets[2].pid, MPEG2TSEncoder::kVideoPid);
        EXPECT_TRUE(packets[2].payloadUnitStart);
        const auto frames = enginetest::reassemble(packets, MPEG2TSEncoder::kVideoPid);
        ASSERT_FALSE(frames.empty());
        EXPECT_TRUE(H264AccessUnit::startsDecoding(frames[0].data.data(), frames[0].data.size()))
            << "the first frame carries SPS, PPS and an IDR picture";
        EXPECT_LE(frames[0].pts90kHz, cameAt + 45'000) << "a key frame made for the connection, not a later one";
        tavtest::TempDir dir;
        const auto file = dir / "received.ts";
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        const auto decoded = shell("ffmpeg -nostdin -v error -i " + file.string() + " -f null -");
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.output, "");
    };

    // The television reads for 8 s; a second one joins after 4 s.
    StreamReader first(server->port(), path);
    first.start();
    ASSERT_TRUE(waitUntil([&] { return first.body().size() > 100 * 188 && engine->sampleProcessor(); }, 10s));
    std::this_thread::sleep_for(4s);
    StreamReader second(server->port(), path);
    const uint64_t secondCame = streamTimeNow();
    second.start();
    std::this_thread::sleep_for(4s);
    second.stop();
    // The first drops the stream and opens it again.
    first.stop();
    StreamReader again(server->port(), path);
    const uint64_t againCame = streamTimeNow();
    again.start();
    std::this_thread::sleep_for(4s);
    again.stop();

    expectCleanStart(second.body(), secondCame, "a second television joins");
    expectCleanStart(again.body(), againCame, "the television reconnects");

    server->stop();
}

// A Cast receiver pulls the framed CMAF stream "/spiegel" from the real server and engine.
// It drops its connection after 8 s and opens the same URL again, as a receiver application
// does after a network hiccup, while a second receiver reads as well: each connection starts
// with the initialisation segment and a fragment that begins with a key frame (the reconnect
// within a second), every picture decodes without an error, and both responses end within a
// second of the end of the session's stream.
TEST(MirrorStreamEndToEnd, CastReadersOfTheFramedStreamReconnectJoinAndEndWithTheSession)
{
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    MirroredScreen screen;
    ASSERT_TRUE(screen.x.ok()) << screen.x.error();
    CastMirroringSession cast;
    ASSERT_TRUE(cast.server);
    ASSERT_TRUE(cast.mirroring());
    EXPECT_EQ(cast.layer.playedURL().rfind("mirror://VovEduvir", 0), 0u) << cast.layer.playedURL();
    const std::string path = "/spiegel?alias=CAST&chunked=true";

    // What a connection got decodes without an error line.
    const auto expectDecodes = [](const std::vector<SpiegelFrame>& frames, const std::string& name) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(startsDecodable(frames)) << frames.size() << " frames";
        EXPECT_GT(frames.size(), 10u);
        for (size_t i = 2; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].sequenceNumber, frames[i - 1].sequenceNumber + 1) << "frame " << i;
            EXPECT_EQ(frames[i].flags & CMAFFragmentRecord::kFlagInitialisationSegment, 0);
        }
        expectEveryPictureDecodes(frames);
    };

    StreamReader first(cast.server->port(), path);
    first.start();
    ASSERT_TRUE(waitUntil([&] { return startsDecodable(spiegelFrames(first.body())); }, 10s));
    std::this_thread::sleep_for(4s);
    StreamReader second(cast.server->port(), path);
    second.start();
    std::this_thread::sleep_for(4s);
    // The first receiver drops the stream and opens it again.
    first.stop();
    StreamReader again(cast.server->port(), path);
    const auto reconnected = std::chrono::steady_clock::now();
    again.start();
    ASSERT_TRUE(waitUntil([&] { return startsDecodable(spiegelFrames(again.body())); }, 5s));
    const auto restarted = std::chrono::steady_clock::now() - reconnected;
    EXPECT_LT(restarted, 1s) << "the reconnected receiver waited "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(restarted).count() << " ms";
    std::this_thread::sleep_for(4s);

    // The stop: the TV reports Stopped, and stream generation of a Cast device ends then.
    const auto stopAsked = std::chrono::steady_clock::now();
    ASSERT_TRUE(cast.stop());
    const auto streamEnded = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return again.endedAt() && second.endedAt(); }, 5s)) << "a response goes on";
    for (auto* reader : {&again, &second}) {
        if (const auto ended = reader->endedAt()) {
            EXPECT_LT(*ended - streamEnded, 1s)
                << "a response ended "
                << std::chrono::duration_cast<std::chrono::milliseconds>(*ended - stopAsked).count()
                << " ms after the stop request";
        }
    }
    again.stop();
    second.stop();

    expectDecodes(spiegelFrames(first.body()), "the first connection");
    expectDecodes(spiegelFrames(second.body()), "a second receiver");
    expectDecodes(spiegelFrames(again.body()), "the receiver reconnects");
    const auto errors = cast.session.errors();
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// A Cast session (the fragmented-MP4 road) whose hardware encoder refuses pictures while the
// receiver plays goes on with x264, whose pictures come with other parameter sets than the
// hardware encoder's: a new initialisation segment starts for them, as at a session's start,
// so that each run of the stream (an initialisation segment and the fragments after it) is
// decoded with the parameter sets its header announces, at the size it announces, every
// picture of it, without an error. The receiver's connection carries both runs. (libx264 of
// libavcodec stands in for the hardware encoder and fails as one does.)
TEST(MirrorStreamEndToEnd, ACastSessionWhoseHardwareEncoderFailsStartsANewHeaderForX264)
{
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    HardwareEncoderStandIn standIn;
    enginetest::LogReader log;
    MirroredScreen screen;
    ASSERT_TRUE(screen.x.ok()) << screen.x.error();
    CastMirroringSession cast;
    ASSERT_TRUE(cast.server);
    ASSERT_TRUE(cast.mirroring());
    const auto processor = cast.engine.sampleProcessor();
    ASSERT_TRUE(processor && processor->h264Encoder());
    ASSERT_TRUE(processor->h264Encoder()->isHWAccelerated());

    StreamReader receiver(cast.server->port(), "/spiegel?alias=CAST&chunked=true");
    receiver.start();
    ASSERT_TRUE(waitUntil([&] { return spiegelFrames(receiver.body()).size() > 10; }, 20s));
    StreamReader second(cast.server->port(), "/spiegel?alias=CAST&chunked=true");
    second.start();
    ASSERT_TRUE(waitUntil([&] { return startsDecodable(spiegelFrames(second.body())); }, 10s));
    standIn.fault(HardwareEncoderStandIn::Fault::Encode);
    ASSERT_TRUE(waitUntil([&] { return processor->isUsingX264Encoder(); }, 10s));
    const auto initialisations = [&] {
        const auto frames = spiegelFrames(receiver.body());
        return std::count_if(frames.begin(), frames.end(),
                             [](const SpiegelFrame& f) { return f.flags == CMAFFragmentRecord::kFlagInitialisationSegment; });
    };
    EXPECT_TRUE(waitUntil([&] { return initialisations() >= 2; }, 10s)) << "no new header came";
    std::this_thread::sleep_for(3s);
    receiver.stop();
    second.stop();
    EXPECT_TRUE(cast.stop());

    for (StreamReader* reader : {&receiver, &second}) {
        SCOPED_TRACE(reader == &receiver ? "the receiver" : "a second receiver");
        // The runs of the stream as the receiver got it.
        std::vector<std::vector<SpiegelFrame>> runs;
        std::vector<std::pair<double, double>> runTimes; // first and last picture of each run
        for (auto& frame : spiegelFrames(reader->body())) {
            if (frame.flags == CMAFFragmentRecord::kFlagInitialisationSegment || runs.empty()) {
                runs.emplace_back();
            }
            runs.back().push_back(std::move(frame));
        }
        ASSERT_GE(runs.size(), 1u);
        EXPECT_EQ(runs.size(), 2u) << "one run for each encoder";
        tavtest::TempDir dir;
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "run " << i);
            const auto& run = runs[i];
            EXPECT_TRUE(startsDecodable(run)) << run.size() << " frames";
            const auto file = dir / ("run" + std::to_string(i) + ".mp4");
            {
                std::ofstream out(file, std::ios::binary);
                for (const auto& frame : run) {
                    out.write(reinterpret_cast<const char*>(frame.fragment.data()),
                              static_cast<std::streamsize>(frame.fragment.size()));
                }
            }
            const auto [spsMet, ppsMet] = parameterSetsMet(file);
            EXPECT_EQ(spsMet.size(), 1u) << "sequence parameter sets other than the header's";
            EXPECT_EQ(ppsMet.size(), 1u) << "picture parameter sets other than the header's";
            const auto decoded = shell("ffmpeg -nostdin -v error -i " + file.string() + " -f null -");
            EXPECT_EQ(decoded.status, 0);
            EXPECT_EQ(decoded.output, "");
            // Every picture at the size the header announces.
            const auto sizeOf = [](std::string line) {
                while (!line.empty() && (line.back() == ',' || line.back() == '\n')) line.pop_back();
                return line;
            };
            const auto announced = shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                                         file.string());
            const auto pictures = shell("ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 " +
                                        file.string());
            std::istringstream lines(pictures.output);
            size_t count = 0;
            for (std::string line; std::getline(lines, line);) {
                if (sizeOf(line).empty()) continue; // a picture's side data
                ASSERT_EQ(sizeOf(line), sizeOf(announced.output)) << "picture " << count;
                ++count;
            }
            const auto counted = shell("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                       "stream=nb_read_packets -of csv=p=0 " + file.string());
            EXPECT_EQ(std::to_string(count) + "\n", counted.output) << "pictures decoded, pictures received";
            const auto times = shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
                                     file.string());
            std::istringstream timeLines(times.output);
            std::vector<double> pts;
            for (std::string line; std::getline(timeLines, line);) {
                if (!line.empty()) pts.push_back(std::stod(line));
            }
            ASSERT_FALSE(pts.empty());
            runTimes.emplace_back(pts.front(), pts.back());
        }
        // The new run goes on where the one before ended, on the same time line: what the first
        // run held at the change was written out (a hardware encoder that gives up has refused 11
        // pictures, 0.37 s, before the software encoder takes over).
        if (runTimes.size() == 2) {
            const double gap = runTimes[1].first - runTimes[0].second;
            EXPECT_GT(gap, 0.0) << "the second run's pictures come after the first's";
            EXPECT_LT(gap, 0.75) << "pictures are missing at the change";
        }
    }
    EXPECT_EQ(log.count("The HW H264 encoder failed, the session falls back to a SW encoder"), 1u);
}

// A Cast session whose encoder is made anew with the same settings (as a Samsung receiver's
// quality tier makes it): the new encoder's pictures have the same parameter sets and go on
// in the same run of fragments. The receiver gets one initialisation segment, fragments
// numbered without a gap, and every picture decodes.
TEST(MirrorStreamEndToEnd, ACastSessionWhoseEncoderIsMadeAnewForTheSamePicturesKeepsItsHeader)
{
    if (const auto reason = tavtest::XvfbServer::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    HardwareEncoderStandIn standIn;
    MirroredScreen screen;
    ASSERT_TRUE(screen.x.ok()) << screen.x.error();
    CastMirroringSession cast;
    ASSERT_TRUE(cast.server);
    ASSERT_TRUE(cast.mirroring());
    StreamReader receiver(cast.server->port(), "/spiegel?alias=CAST&chunked=true");
    receiver.start();
    ASSERT_TRUE(waitUntil([&] { return spiegelFrames(receiver.body()).size() > 10; }, 20s));
    const auto processor = cast.engine.sampleProcessor();
    ASSERT_TRUE(processor);
    const auto first = processor->h264Encoder();
    ASSERT_TRUE(first);
    // Dropped as the pacing drops an encoder whose settings changed: the next frame makes one.
    first->stopOperation();
    processor->videoSettingsController().setH264Encoder(nullptr);
    ASSERT_TRUE(waitUntil([&] { const auto made = processor->h264Encoder(); return made && made != first; }, 10s));
    const size_t atTheChange = spiegelFrames(receiver.body()).size();
    ASSERT_TRUE(waitUntil([&] { return spiegelFrames(receiver.body()).size() > atTheChange + 10; }, 10s));
    receiver.stop();
    ASSERT_TRUE(cast.stop());

    const auto frames = spiegelFrames(receiver.body());
    ASSERT_TRUE(startsDecodable(frames));
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].flags & CMAFFragmentRecord::kFlagInitialisationSegment, 0) << "a second header, frame " << i;
        if (i > 1) {
            EXPECT_EQ(frames[i].sequenceNumber, frames[i - 1].sequenceNumber + 1) << "frame " << i;
        }
    }
    expectEveryPictureDecodes(frames);
}
