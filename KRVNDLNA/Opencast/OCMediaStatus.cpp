/*
 * Builds a media status around its session and media, and maps the receiver's exact,
 * case-sensitive words and the state report's numbers onto the class's constants.
 */
#include "KRVNDLNA/Opencast/OCMediaStatus.h"

OCMediaStatus::OCMediaStatus(int64_t mediaSessionID, std::shared_ptr<const OCMediaInformation> mediaInformation)
    : mediaSessionID_(mediaSessionID)
    , mediaInformation_(std::move(mediaInformation))
{
}

bool OCMediaStatus::isMediaCommandSupported(int64_t command) const
{
    (void)command;
    return true;
}

OCMediaStatus::PlayerState OCMediaStatus::playerStateFromName(const std::string& name)
{
    if (name == "PLAYING") {
        return kPlayerStatePlaying;
    }
    if (name == "BUFFERING") {
        return kPlayerStateBuffering;
    }
    if (name == "IDLE") {
        return kPlayerStateIdle;
    }
    if (name == "PAUSED") {
        return kPlayerStatePaused;
    }
    return kPlayerStateUnknown;
}

int64_t OCMediaStatus::idleReasonFromName(const std::string& name)
{
    if (name == "FINISHED") {
        return kIdleReasonFinished;
    }
    if (name == "CANCELLED") {
        return kIdleReasonCancelled;
    }
    if (name == "INTERRUPTED") {
        return kIdleReasonInterrupted;
    }
    if (name == "ERROR") {
        return kIdleReasonError;
    }
    // The same value a new status starts with, so an unmatched word reads as no idle reason at
    // all.
    return kIdleReasonNone;
}

OCMediaStatus::PlayerState OCMediaStatus::playerStateWithNumber(int64_t number)
{
    // The list must name each state that has a number to read back; one left out comes back as
    // unknown. For example 3 gives paused, while 0 and 9 both fall through.
    for (const PlayerState state : {kPlayerStateIdle, kPlayerStatePlaying, kPlayerStatePaused, kPlayerStateBuffering}) {
        if (number == numberOf(state)) {
            return state;
        }
    }
    return kPlayerStateUnknown;
}
