#pragma once

#include "tests/fakes/FakeCastReceiver.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tavtest {

// A receiver application on a fake Cast receiver, as the public protocol describes one:
// LAUNCH starts it (RECEIVER_STATUS lists it with its transport), STOP ends it, and on the
// media namespace it answers GET_STATUS, LOAD, PLAY, PAUSE and STOP with MEDIA_STATUS.
// What a LOAD leads to is the test's choice: a player state, or no answer at all.
class FakeCastReceiverApp {
public:
    struct Options {
        std::string appId = "5C3F0A7B";
        std::string transportId = "web-5";
        // The player state a LOAD leads to; none: the LOAD is never answered.
        std::optional<std::string> loadAnswer = std::string("PLAYING");
        double duration = 0; // reported with the media; 0: none
        // Called with the content of each LOAD, on the fake's thread (in the fake's network
        // namespace), before the LOAD is answered: the player starts fetching there.
        std::function<void(const std::string& contentId)> onLoad;
    };

    FakeCastReceiverApp(FakeCastReceiver& receiver, Options options);
    // Stops answering (waits for an answer in progress).
    ~FakeCastReceiverApp();
    FakeCastReceiverApp(const FakeCastReceiverApp&) = delete;
    FakeCastReceiverApp& operator=(const FakeCastReceiverApp&) = delete;

    // Sends a MEDIA_STATUS on its own (requestId 0) with that state and idle reason.
    void broadcast(const std::string& playerState, const std::string& idleReason = "");
    bool running() const;
    std::string playerState() const;
    // The content the last LOAD asked for.
    std::string loadedContentId() const;

private:
    void handle(FakeCastReceiver& receiver, const FakeCastReceiver::Frame& frame);
    nlohmann::json receiverStatus(const nlohmann::json& requestId) const;
    nlohmann::json mediaStatus(const nlohmann::json& requestId, const std::string& idleReason) const;

    FakeCastReceiver& receiver_;
    const Options options_;
    mutable std::mutex mutex_;
    bool running_ = false;
    std::string playerState_ = "IDLE";
    std::string contentId_;
    std::string senderId_;
    int64_t session_ = 0;
};

} // namespace tavtest
