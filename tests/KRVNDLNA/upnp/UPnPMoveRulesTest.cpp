// The rules that tell whether a known television is still where it is known, as a table of
// what its own address answered and whether anything reached it lately.
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/UPnPMoveRules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace std::chrono_literals;

// Each answer of the television's own address in turn (the second one when the first asked
// for it): whether it described the television and how long after its question it came;
// whether the television acknowledged a stream of ours or answered an action lately; and the
// verdict. Whether it was reached is asked only for a verdict that depends on it.
TEST(UPnPMoveRules, AKnownTelevisionStaysWhileItAnswersOrIsReachedAndLeavesOtherwise)
{
    using Verdict = UPnPMoveRules::Verdict;
    struct Answer {
        bool described;
        std::chrono::milliseconds took;
    };
    const Answer describedLate{true, 8s}, erring{false, 20ms}, refused{false, 1ms}, silent{false, 3s},
        erringLate{false, 5s};
    const struct {
        const char* name;
        std::vector<Answer> answers;
        bool reached;
        Verdict verdict;
    } cases[] = {
        {"slow: it describes itself, late", {describedLate}, false, Verdict::Stays},
        {"erring for a moment, then it describes itself", {erring, describedLate}, false, Verdict::Stays},
        {"erring while it plays (claimed by another host)", {erring, erring}, true, Verdict::Stays},
        {"erring, nothing reaches it", {erring, erring}, false, Verdict::Gone},
        {"erring slowly, nothing reaches it", {erringLate}, false, Verdict::Gone},
        {"refused: its server is down", {refused, refused}, false, Verdict::Gone},
        {"refused, then silent", {refused, silent}, false, Verdict::Gone},
        {"silent while it answers the session's actions", {silent}, true, Verdict::Stays},
        {"silent: it lost its power, or moved", {silent}, false, Verdict::Gone},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        bool askedAgain = false;
        int reachAsked = 0;
        const auto reached = [&] {
            ++reachAsked;
            return entry.reached;
        };
        for (size_t n = 0; n + 1 < entry.answers.size(); ++n) {
            const Answer& answer = entry.answers[n];
            EXPECT_EQ(UPnPMoveRules::judge(answer.described, answer.took, askedAgain, reached), Verdict::AskAgain);
            askedAgain = true;
        }
        const Answer& last = entry.answers.back();
        EXPECT_EQ(UPnPMoveRules::judge(last.described, last.took, askedAgain, reached), entry.verdict);
        EXPECT_EQ(reachAsked, last.described ? 0 : 1);
    }
}

// What the rules rely on. A television heard within the window is reached, one heard as long
// ago is not; the window is no longer than a silent address is waited for, so that a
// television that lost its power as another address claimed it is no longer reached when its
// silence is judged; and a moved television's entry waits at least as long as its new
// address's first listing may retry a server that is not up yet.
TEST(UPnPMoveRules, TheReachWindowAndTheMoveGraceFitTheChecksAndTheFirstListing)
{
    EXPECT_TRUE(UPnPMoveRules::reachedAfter(0ms));
    EXPECT_TRUE(UPnPMoveRules::reachedAfter(UPnPMoveRules::kReachWindow - 1ms));
    EXPECT_FALSE(UPnPMoveRules::reachedAfter(UPnPMoveRules::kReachWindow));
    EXPECT_LE(UPnPMoveRules::kReachWindow, PLT_CtrlPoint::kIdentityCheckConnectTimeout);
    EXPECT_GE(UPnPMoveRules::kAskAgainAfter, UPnPMoveRules::kReachWindow);

    const auto lastTry = PLT_CtrlPoint::kFirstRetryDelay * ((1 << PLT_CtrlPoint::kDescriptionRetries) - 1);
    EXPECT_GT(UPnPMoveRules::moveGrace(), lastTry + PLT_CtrlPoint::kDescriptionTimeout);
}
