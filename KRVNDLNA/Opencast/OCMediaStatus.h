#pragma once

#include "KRVNDLNA/Opencast/OCMediaInformation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>

// One media status of a receiver application, filled while one MEDIA_STATUS is read and
// never changed once handed on.
class OCMediaStatus {
public:
    // Player states, scoped so that a state is never compared with a bare number; the
    // names below stay usable as members of this class.
    enum class PlayerState : int64_t {
        kPlayerStateUnknown = 0,
        kPlayerStateIdle = 1,
        kPlayerStatePlaying = 2,
        kPlayerStatePaused = 3,
        kPlayerStateBuffering = 4,
    };
    using enum PlayerState;
    // Why the player is idle.
    static constexpr int64_t kIdleReasonNone = 0;
    static constexpr int64_t kIdleReasonFinished = 1;
    static constexpr int64_t kIdleReasonCancelled = 2;
    static constexpr int64_t kIdleReasonInterrupted = 3;
    static constexpr int64_t kIdleReasonError = 4;

    OCMediaStatus(int64_t mediaSessionID, std::shared_ptr<const OCMediaInformation> mediaInformation);

    int64_t mediaSessionID() const { return mediaSessionID_; }
    const std::shared_ptr<const OCMediaInformation>& mediaInformation() const { return mediaInformation_; }
    PlayerState playerState() const { return playerState_; }
    void setPlayerState(PlayerState value) { playerState_ = value; }
    int64_t idleReason() const { return idleReason_; }
    void setIdleReason(int64_t value) { idleReason_ = value; }
    float playbackRate() const { return playbackRate_; }
    void setPlaybackRate(float value) { playbackRate_ = value; }
    double streamPosition() const { return streamPosition_; }
    void setStreamPosition(double value) { streamPosition_ = value; }
    float volume() const { return volume_; }
    void setVolume(float value) { volume_ = value; }
    bool isMuted() const { return isMuted_; }
    void setIsMuted(bool value) { isMuted_ = value; }
    const nlohmann::json& customData() const { return customData_; }

    // Every command counts as supported.
    bool isMediaCommandSupported(int64_t command) const;

    // The state and idle reason from the receiver's words ("PLAYING", "FINISHED" …); unknown
    // and 0 for any other word.
    static PlayerState playerStateFromName(const std::string& name);
    static int64_t idleReasonFromName(const std::string& name);
    // The state's number (idle 1 … buffering 4), as the controller's state report carries
    // it, and back: unknown for any other number.
    static int64_t numberOf(PlayerState state) { return static_cast<int64_t>(state); }
    static PlayerState playerStateWithNumber(int64_t number);

private:
    int64_t mediaSessionID_;
    std::shared_ptr<const OCMediaInformation> mediaInformation_;
    PlayerState playerState_ = kPlayerStateUnknown;
    int64_t idleReason_ = kIdleReasonNone;
    float playbackRate_ = 0;
    double streamPosition_ = 0;
    float volume_ = 0;
    bool isMuted_ = false;
    nlohmann::json customData_;
};
