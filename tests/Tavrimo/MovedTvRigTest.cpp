// The program as a user runs it (`tavrimo --mirror=<TV>`, default settings), mirroring an X
// display of moving pictures to a DLNA television of Samsung's family in a network namespace,
// whose player is this test. The television loses its power (no goodbye; its address stays,
// nothing answers on it) and comes back 3 s later at another address under its uuid; the
// session goes on there as a fresh start. In its first 30 s there the program skips nothing
// ahead for lateness, the television's pictures come without a second missing and, from a
// key frame that comes at once on, decode, no reader of the session gets more than 100 kB of null packets in any
// second, and the program's processor time stays where it was before the move. Also while a
// player on this computer still reads the old stream as fast as it is served: its connection
// is closed when the session's new stream opens.
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/engine/ReceivedStream.h"
#include "tests/engine/StreamReader.h"
#include "tests/fakes/FakeDLNARenderer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ProcessCpu.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tavtest;

namespace {

// The capabilities list files this model under "SamsungTV" (a family the program accelerates).
const FakeDLNARenderer::Identity kTelevision{"5e2f1a00-7a11-4c0e-9a6b-0000000052b7", "[TV] Samsung Q70",
                                             "Samsung Electronics", "QE55Q70RAT"};

struct MoveCase {
    const char* name;
    // A player on this computer was given the stream's URL and reads it on, as fast as it is
    // served, after the television has gone (its only other reader).
    bool anotherPlayerReadsOn;
};

void PrintTo(const MoveCase& move, std::ostream* out)
{
    *out << move.name;
}

class MovedTvRig : public ::testing::TestWithParam<MoveCase> {
protected:
    void SetUp() override
    {
        for (const auto& reason : {NetnsRig::unavailableReason(), XvfbServer::unavailableReason()}) {
            if (!reason.empty()) GTEST_SKIP() << reason;
        }
    }

    // The television, made on a thread inside its namespace (its sockets stay there).
    std::unique_ptr<FakeDLNARenderer> televisionAt(const NetnsRig& rig, bool secondAddress)
    {
        std::unique_ptr<FakeDLNARenderer> made;
        std::thread([&] {
            if (secondAddress ? rig.enterSecondTv() : rig.enterTv()) {
                made = std::make_unique<FakeDLNARenderer>(secondAddress ? NetnsRig::kSecondTvAddress : NetnsRig::kTvAddress,
                                                          kTelevision, besideExecutable(TAV_UPNP_FIXTURES) + "/scpd");
            }
        }).join();
        return made && made->ok() ? std::move(made) : nullptr;
    }
};

// The program's processor time over the span, as a share of one processor.
double cpuShareOver(pid_t program, std::chrono::seconds span)
{
    const double before = processCpuSeconds(program);
    std::this_thread::sleep_for(span);
    return (processCpuSeconds(program) - before) / static_cast<double>(span.count());
}

// The body from the last program association table at or before the place on.
std::vector<uint8_t> fromTheTablesBefore(const std::vector<uint8_t>& body, size_t offset)
{
    for (size_t at = offset / 188 * 188;; at -= 188) {
        const uint16_t pid = static_cast<uint16_t>(((body[at + 1] & 0x1F) << 8) | body[at + 2]);
        if (pid == MPEG2TSEncoder::kPATPid || at == 0) return {body.begin() + static_cast<std::ptrdiff_t>(at), body.end()};
    }
}

} // namespace

TEST_P(MovedTvRig, TheTvBackAtAnotherAddressStartsAfreshAndNoReaderOfTheSessionIsFlooded)
{
    const MoveCase& move = GetParam();
    XvfbServer display(1280, 720);
    ASSERT_TRUE(display.ok()) << display.error();
    ASSERT_GT(display.startMovingPictures(), 0);
    NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    ASSERT_TRUE(rig.addSecondTv()) << rig.error();
    auto oldTv = televisionAt(rig, false);
    ASSERT_TRUE(oldTv) << "the television did not start";

    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    const pid_t program = startMirroring(besideExecutable(TAV_PROGRAM), display.displayName(), kTelevision.friendlyName);
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};
    ASSERT_TRUE(pollUntil([&] { return oldTv->transportState() == "PLAYING"; }, 60s)) << "the television was never told to play";
    const std::string oldURL = oldTv->currentURI();
    ASSERT_NE(oldURL.find("/mirror/"), std::string::npos) << "the television was told to play " << oldURL;
    auto oldPlayer = enginetest::readerOfURL(oldURL, [&rig] { return rig.enterTv(); });
    oldPlayer->start();
    std::unique_ptr<enginetest::StreamReader> otherPlayer;
    if (move.anotherPlayerReadsOn) {
        const std::string local = std::regex_replace(oldURL, std::regex("//[0-9.]+:"), "//127.0.0.1:");
        otherPlayer = enginetest::readerOfURL(local);
        otherPlayer->start();
    }
    ASSERT_TRUE(pollUntil([&] { return oldPlayer->body().size() > 100 * 188; }, 20s)) << "the stream never came";

    // The session as it ran before the move.
    std::this_thread::sleep_for(3s);
    const double cpuBefore = cpuShareOver(program, 8s);
    const std::regex skip("ccelerating by [0-9.]+ sec");
    const size_t skipsBefore = countLines(log, program, skip);

    // The power goes: the television's player and its control stack with it.
    oldPlayer->stop();
    oldTv.reset();
    std::this_thread::sleep_for(3s);
    auto newTv = televisionAt(rig, true);
    ASSERT_TRUE(newTv) << "the television did not come up at its new address";
    const auto up = std::chrono::steady_clock::now();
    newTv->announce();
    const bool played = pollUntil([&] { return newTv->transportState() == "PLAYING"; }, 30s);
    const auto told = std::chrono::steady_clock::now();
    ASSERT_TRUE(played) << "the session did not go on at the new address";
    const std::string newURL = newTv->currentURI();
    ASSERT_NE(newURL.find("/mirror/"), std::string::npos) << "the television was told to play " << newURL;
    EXPECT_NE(newURL, oldURL) << "a stream of its own";
    auto newPlayer = enginetest::readerOfURL(newURL, [&rig] { return rig.enterSecondTv(); });
    newPlayer->start();

    // Its first 30 s there.
    std::this_thread::sleep_for(10s);
    const double cpuAfter = cpuShareOver(program, 10s);
    std::this_thread::sleep_for(10s);
    newPlayer->stop();
    const auto stopped = std::chrono::steady_clock::now();
    if (otherPlayer) otherPlayer->stop();

    // Nothing skipped for lateness: the new playback is measured from its own start.
    EXPECT_EQ(countLines(log, program, skip), skipsBefore) << "the program skipped ahead at the new address";

    // Its pictures: never a second without one after the first, and soon one it can start
    // decoding at, from which on all of them decode.
    const std::vector<uint8_t> received = newPlayer->body();
    const auto pictures = enginetest::picturesReceived(received, newPlayer->arrivals());
    ASSERT_FALSE(pictures.empty()) << "no picture came";
    std::chrono::nanoseconds longest = stopped - pictures.back().at;
    for (auto picture = pictures.begin(); picture + 1 != pictures.end(); ++picture) {
        longest = std::max<std::chrono::nanoseconds>(longest, (picture + 1)->at - picture->at);
    }
    const auto start = std::find_if(pictures.begin(), pictures.end(), [](const auto& p) { return p.startsDecoding; });
    std::printf("%s: the television was told to play %.1f s after it came up; its first picture came %.2f s after, "
                "the first it can start at %.2f s after (-1: none); it went without a picture for %.0f ms at most\n",
                move.name, std::chrono::duration<double>(told - up).count(),
                std::chrono::duration<double>(pictures.front().at - told).count(),
                start == pictures.end() ? -1.0 : std::chrono::duration<double>(start->at - told).count(),
                std::chrono::duration<double, std::milli>(longest).count());
    EXPECT_LE(longest, 1s) << "the television went without a picture";
    if (start == pictures.end()) {
        ADD_FAILURE() << "no picture a decoder can start at came";
    } else {
        EXPECT_LE(start->at - pictures.front().at, 1s) << "the first picture it can start at came late";
        enginetest::expectDecodesFromItsStart(fromTheTablesBefore(received, start->offset));
    }

    // No flood of null packets to any reader of the session.
    const std::vector<std::pair<const char*, enginetest::StreamReader*>> readers = {
        {"the television at its old address", oldPlayer.get()},
        {"the television at its new address", newPlayer.get()},
        {"the player on this computer", otherPlayer.get()}};
    for (const auto& [name, reader] : readers) {
        if (!reader) continue;
        const size_t nulls = enginetest::mostNullBytesInASecond(reader->body(), reader->arrivals());
        std::printf("%s got %zu bytes of null packets in its worst second\n", name, nulls);
        EXPECT_LE(nulls, 100'000u) << name;
    }
    // The old stream closed with its connections when the new one opened for the session.
    if (otherPlayer) {
        if (const auto ended = otherPlayer->endedAt()) {
            std::printf("the old stream was cut off %.2f s before the television at its new address played\n",
                        std::chrono::duration<double>(told - *ended).count());
            EXPECT_LE(*ended, told + 1s) << "the old stream outlived the takeover";
        } else {
            ADD_FAILURE() << "the player of the old stream was never cut off";
        }
    }

    std::printf("the program used %.0f %% of a processor before the move, %.0f %% after\n", cpuBefore * 100,
                cpuAfter * 100);
    EXPECT_LE(cpuAfter, cpuBefore * 1.3 + 0.1) << "the program works harder since the move";
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code")), 0u);
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "the program ended";
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedTvRig,
                         ::testing::Values(MoveCase{"PowerCut", false}, MoveCase{"PowerCutWhileAPlayerReadsOn", true}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });
