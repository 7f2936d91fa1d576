// Mirroring sessions one after another, as a user of the tray program starts and stops them
// in a day: the real engine on a private X server showing moving pictures, the device layer
// started through its facade by the device manager (as the program starts it), and
// gmediarender as a DLNA television in a network namespace, pulling and playing each
// session's stream in real time. After every stop no stream context of the session is left
// in the local server, and the process does not grow from session to session: its
// allocator set up as the program's main sets it (without that, the heaps of the session's
// threads keep what the sessions freed, as they did in the program: from +4 MB to +41 MB
// over twenty sessions here, by which heaps the sessions' threads happened to get). The
// tray program's own memory over sessions is measured by bench/panel_sessions_bench. Root only.
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNDLNA/facade/KorvaneTV.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "platform/FreedMemory.h"
#include "platform/UserDefaults.h"

#include "tests/engine/RealTimeSession.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using enginetest::waitUntil;

constexpr const char* kUuid = "uuid:5e2f1a00-7a11-4c0e-9a6b-0000000c7c1e";
// A name the capabilities list files under a DLNA family of its own (Toshiba), whose stream
// ends as soon as it reports Stopped.
constexpr const char* kTvName = "Rig TOSHIBA TV";

// Under the address sanitizer freed memory waits in its quarantine and resident memory says
// nothing about the program: the sessions' streams are checked, on fewer sessions.
#if defined(TAV_ADDRESS_SANITIZER)
constexpr int kSessions = 3;
#else
constexpr int kSessions = 20;
#endif
// How long the television plays each session.
constexpr auto kPlaying = 5s;

size_t entriesIn(const char* folder)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

} // namespace

TEST(MirrorSessionsRig, SessionsToADLNARendererLeaveNoStreamAndNoMemoryBehind)
{
    if (const auto why = tavtest::NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (const auto why = tavtest::XvfbServer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    tavtest::PulseAudioServer::Absent noSoundServer;
    if (KorvaneTV::status() != 0) GTEST_SKIP() << "the device layer starts once per process: this needs a process of its own";
    platform::FreedMemory::boundHeaps();
    auto rig = std::make_unique<tavtest::NetnsRig>();
    ASSERT_TRUE(rig->ok()) << rig->error();
    ASSERT_GT(rig->startGmediarender(kUuid, kTvName), 0) << "gmediarender did not start";
    tavtest::XvfbServer x(1280, 720);
    ASSERT_TRUE(x.ok()) << x.error();
    ::setenv("DISPLAY", x.displayName().c_str(), 1);
    // Moving pictures over the whole screen: every session's stream carries megabytes.
    const pid_t pictures = x.startMovingPictures();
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
        rig.reset();
    });
    std::shared_ptr<KRVNRendererDevice> tv;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& device : layer.detectedMediaRenderers()) {
                if (device->uuid() == kUuid) tv = device;
            }
            return tv != nullptr;
        },
        30s))
        << "gmediarender was not found";
    EXPECT_EQ(tv->alias(), "ToshibaTV");

    auto& client = KRVNHLSClient::sharedClient();
    const auto mirrorContexts = [&] {
        size_t count = 0;
        for (const auto& id : client.contextIDs()) {
            if (const auto context = client.contextWithID(id); context && context->isMirror()) ++count;
        }
        return count;
    };
    std::vector<long> resident;
    std::vector<size_t> threads;
    std::vector<size_t> descriptors;
    for (int cycle = 1; cycle <= kSessions; ++cycle) {
        SCOPED_TRACE("session " + std::to_string(cycle));
        main.run([&] {
            session.manager().setCurrentDevice(tv);
            engine.startMirroring();
        });
        ASSERT_TRUE(waitUntil([&] { return engine.currentState() == MirroringEngineStateMirroring; }, 30s))
            << "the television never played the stream";
        ASSERT_EQ(mirrorContexts(), 1u);
        const auto context = client.contextWithID(client.contextIDs().front());
        std::this_thread::sleep_for(kPlaying);
        EXPECT_GT(context->storedLength(), 1u << 20) << "the television pulled less than a megabyte";

        main.run([&] { engine.stopMirroringWithCompletionBlock(nullptr); });
        ASSERT_TRUE(waitUntil([&] { return engine.currentState() == MirroringEngineStateIdle; }, 15s))
            << "the session did not end";
        EXPECT_EQ(mirrorContexts(), 0u) << "the session left its stream context behind";
        EXPECT_TRUE(context->isClosed());
        EXPECT_EQ(context->storedLength(), 0u);
        resident.push_back(residentKiB());
        threads.push_back(entriesIn("/proc/self/task"));
        descriptors.push_back(entriesIn("/proc/self/fd"));
        std::printf("session %2d: %ld KiB resident, %zu threads, %zu descriptors after the stop\n", cycle,
                    resident.back(), threads.back(), descriptors.back());
        // gmediarender settles into its stopped state before the next session's request.
        ASSERT_TRUE(waitUntil([&] { return layer.transportState().get() == KRVNDeviceTransportStateStopped; }, 10s));
    }
    EXPECT_TRUE(session.errors().empty()) << "error code " << session.errors().front();
    // No session leaves a thread or a connection behind (a few come and go with the device
    // layer's own work: searches, description fetches).
    EXPECT_LE(threads.back(), threads[1] + 3);
    EXPECT_LE(descriptors.back(), descriptors[1] + 3);
#if !defined(TAV_ADDRESS_SANITIZER)
    // From the second session on (the first makes what every session reuses: encoder,
    // pools, the renderer), the stops give back what the sessions took.
    EXPECT_LT(resident.back() - resident[1], 15 * 1024)
        << "resident memory grew from " << resident[1] << " KiB after session 2 to " << resident.back() << " KiB";
#endif
}
