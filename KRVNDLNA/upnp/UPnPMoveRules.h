#pragma once

#include <chrono>

// Whether a television known at one address is still there, and how long its entry waits for
// it elsewhere once it is not. Another address that claims a known television's identity
// (announces it, or says goodbye under it) makes the control point ask the television's own
// address for its description, on a connection of its own. These rules read that answer
// together with what the television itself did lately, and tell whether its identity stays
// where it is known, is asked about once more, or leaves that address for the one that
// claimed it:
//
// - It describes itself there, however late within the bounds of a first description: it
//   stays.
// - Reached: within the last kReachWindow it acknowledged bytes of a stream of ours (TCP
//   acknowledgements the kernel counts, not bytes our send buffer took) or answered one of
//   the session's actions (any answer, a fault too). A reached television stays, whatever its
//   address answered and however fast.
// - A verdict against it comes no sooner than kReachWindow after it was asked: an answer that
//   fails sooner (refused, an error status, another device's description) is asked about once
//   more, kAskAgainAfter later. A server busy for a moment is not a gone television, and a
//   television that lost its power just before another address claimed it is, by then, no
//   longer reached by what it did before. A silent address has taken its connection's bound
//   (kIdentityCheckConnectTimeout, no shorter) already, and is judged at once.
// - Not reached then: it is gone from its address, and the claiming address is described at
//   once, as the known television's.
//
// A television found gone keeps its entry (and a session to it) for moveGrace(): as long as a
// first listing of its new address may take, so that a television whose server is still
// starting there when it announces itself is taken there.
class UPnPMoveRules {
public:
    using Duration = std::chrono::milliseconds;
    enum class Verdict { Stays, AskAgain, Gone };

    static constexpr Duration kReachWindow{3'000};
    static constexpr Duration kAskAgainAfter = kReachWindow;

    // The verdict on an answer to the check: whether it `described` the television under its
    // identity, how long after the question it came (`took`), whether it answered the second
    // question; `reached()` tells whether the television acknowledged stream bytes or answered
    // an action within the last kReachWindow (asked only when the verdict depends on it).
    template <typename Reached>
    static Verdict judge(bool described, Duration took, bool askedAgain, Reached&& reached)
    {
        if (described) return Verdict::Stays;
        if (!askedAgain && took < kReachWindow) return Verdict::AskAgain;
        return reached() ? Verdict::Stays : Verdict::Gone;
    }
    // Whether something the television did that long ago reaches it now.
    static bool reachedAfter(Duration since) { return since < kReachWindow; }

    // How long a first listing of a new address may take: its description's tries with the
    // waits between them, the last try's time bound, and its service descriptions'.
    static Duration moveGrace();
};
