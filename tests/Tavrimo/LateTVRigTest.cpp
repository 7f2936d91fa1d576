// The program as a user runs it (`tavrimo --mirror=<TV>`, default settings), mirroring an X
// display showing moving pictures to a television that buffers long: a DLNA renderer of
// Samsung's family in a network namespace of its own, whose position stays at 0 for 10 s
// after it was told to play (it shows its first picture that late). Its player is this
// test, pulling the URL it was given from the television's address. The program accelerates
// to bring it nearer to live; while a window lasts the television's reads keep getting bytes
// (a player gives up after a few seconds without any), the program clock it receives never
// goes back and runs on across the dropped time, no PES presents before the clock, and
// ffprobe decodes all of it.
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/engine/ProgramClockTiming.h"
#include "tests/engine/ReceivedStream.h"
#include "tests/engine/StreamReader.h"
#include "tests/fakes/FakeDLNARenderer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tavtest;

namespace {

// The capabilities list files this model under "SamsungTV".
const FakeDLNARenderer::Identity kTelevision{"5e2f1a00-7a11-4c0e-9a6b-0000000052b3", "[TV] Samsung Q60",
                                             "Samsung Electronics", "QE55Q60RAT"};

// When the program wrote a log line ("2026-12-13 22:59:45.975 …", local time), on this
// process's steady clock.
std::chrono::steady_clock::time_point steadyTimeOf(const std::string& line)
{
    std::tm parts{};
    std::istringstream text(line.substr(0, 19));
    text >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
    parts.tm_isdst = -1;
    const auto written = std::chrono::system_clock::from_time_t(std::mktime(&parts)) +
                         std::chrono::milliseconds(std::stoi(line.substr(20, 3)));
    const auto steadyNow = std::chrono::steady_clock::now();
    const auto systemNow = std::chrono::system_clock::now();
    return steadyNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(systemNow - written);
}

// An acceleration's window as the program's log tells it: from the line that decides it
// to "Finished acceleration" (or `until`, when it has not finished by then).
struct Window {
    std::string decision;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
};

std::vector<Window> windowsOf(const std::vector<std::string>& lines, std::chrono::steady_clock::time_point until)
{
    static const std::regex decided("ccelerating by [0-9.]+ sec");
    std::vector<Window> windows;
    for (const auto& line : lines) {
        if (std::regex_search(line, decided)) {
            windows.push_back({line, steadyTimeOf(line), until});
        } else if (line.find("Finished acceleration") != std::string::npos && !windows.empty()) {
            windows.back().end = steadyTimeOf(line);
        }
    }
    return windows;
}

} // namespace

TEST(LateTVRig, ATelevisionThatPlaysLateIsAcceleratedAndKeepsReceivingBytes)
{
    for (const auto& reason : {NetnsRig::unavailableReason(), XvfbServer::unavailableReason()}) {
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
    XvfbServer display(1280, 720);
    ASSERT_TRUE(display.ok()) << display.error();
    ASSERT_GT(display.startMovingPictures(), 0);
    NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    std::unique_ptr<FakeDLNARenderer> tv;
    // Sockets made on a thread inside a namespace stay there when it ends.
    std::thread([&] {
        if (rig.enterTv()) {
            tv = std::make_unique<FakeDLNARenderer>(NetnsRig::kTvAddress, kTelevision,
                                                    besideExecutable(TAV_UPNP_FIXTURES) + "/scpd");
        }
    }).join();
    ASSERT_TRUE(tv && tv->ok()) << "the television did not start";
    tv->startPlayingAfter(10s);

    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    const pid_t program = startMirroring(besideExecutable(TAV_PROGRAM), display.displayName(), kTelevision.friendlyName);
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};
    ASSERT_TRUE(pollUntil([&] { return tv->transportState() == "PLAYING"; }, 60s)) << "the television was never told to play";
    const std::string url = tv->currentURI();
    ASSERT_NE(url.find("/mirror/"), std::string::npos) << "the television was told to play " << url;

    // The television's player pulls the stream from its own address from Play on.
    auto player = enginetest::readerOfURL(url, [&rig] { return rig.enterTv(); });
    player->start();
    ASSERT_TRUE(pollUntil([&] { return player->body().size() > 100 * 188; }, 20s)) << "the stream never came";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Finished acceleration"), 60s)) << "no acceleration finished";
    // It plays on for 5 s of stream after the acceleration.
    const auto accelerated = enginetest::lastPCRReceived(player->body());
    ASSERT_TRUE(accelerated) << "no clock reference received";
    ASSERT_TRUE(pollUntil(
        [&] {
            const auto last = enginetest::lastPCRReceived(player->body());
            return last && *last > *accelerated + 5 * 90'000;
        },
        30s))
        << "the stream did not go on after the acceleration";
    player->stop();
    const auto stopped = std::chrono::steady_clock::now();
    const std::vector<uint8_t> played = player->body();
    const auto arrivals = player->arrivals();

    const auto windows = windowsOf(linesOf(log, program), stopped);
    ASSERT_FALSE(windows.empty()) << "no acceleration decided";
    std::vector<uint64_t> clocks; // where the program clock stood when each window opened
    for (const auto& window : windows) {
        std::printf("%s\n", window.decision.c_str());
        const auto waited = enginetest::longestWaitFor(arrivals, window.start, window.end);
        std::printf("A window of %.2f s: the television's reads waited up to %.0f ms\n",
                    std::chrono::duration<double>(window.end - window.start).count(),
                    std::chrono::duration<double, std::milli>(waited).count());
        EXPECT_LE(waited, 500ms) << "the television got no byte for "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                 << " ms of an acceleration's window";
        // The clock holds while the window lasts: its last value before the window's end.
        size_t before = 0;
        for (const auto& arrival : arrivals)
            if (arrival.at < window.end) before = arrival.bodySize;
        if (const auto clock = enginetest::lastPCRReceived(played, before)) clocks.push_back(*clock);
    }
    enginetest::expectStrictTiming(enginetest::measureProgramClock(played, clocks));
    enginetest::expectDecodesFromItsStart(played);
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code")), 0u);
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended early";
}
