#pragma once

#include "KRVNDLNA/Opencast/OCCastChannel.h"
#include "KRVNDLNA/Opencast/OCMediaControlChannel.h"
#include "KRVNDLNA/Opencast/OCMediaControlChannelDelegate.h"
#include "KRVNDLNA/Opencast/OCMediaReceiverStatus.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class OCDefaultMediaReceiverControllerDelegate;

// The sender's end of the receiver namespace on one connection. It reads the receiver's
// statuses, picks out our receiver application (chromecastAppID), joins that
// application's transport once under a sender id of its own, hands the media channel to
// the connection, and from then on forwards playback requests to the media channel.
//
// While the media plays it asks for the media status once a second: one status timer per
// controller, armed by a PLAYING status and ending when the state changes or the
// connection goes. Incoming texts are read on the connection's work queue; the forwards
// may come from any thread.
class OCDefaultMediaReceiverController : public OCCastChannel, public OCMediaControlChannelDelegate {
public:
    static constexpr const char* kReadyToCast = "Ready To Cast";
    static constexpr std::chrono::seconds kStatusInterval{1};

    // A controller on the receiver namespace, or on another one.
    static std::shared_ptr<OCDefaultMediaReceiverController> init();
    static std::shared_ptr<OCDefaultMediaReceiverController> initWithNamespace(const std::string& protocolNamespace);

    std::shared_ptr<OCDefaultMediaReceiverControllerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<OCDefaultMediaReceiverControllerDelegate> delegate);
    std::string chromecastAppID() const;
    void setChromecastAppID(std::string value);
    const std::string& senderId() const { return senderId_; }
    std::optional<std::string> transportId() const;
    bool applicationHasLaunched() const;
    OCMediaReceiverStatus status() const;
    const std::shared_ptr<OCMediaControlChannel>& mediaChannel() const { return mediaChannel_; }
    // The media channel's current status; null until it has read one.
    std::shared_ptr<const OCMediaStatus> mediaStatus() const { return mediaChannel_->mediaStatus(); }
    // Our application in the last list of applications, marked ready to cast; none when absent.
    std::optional<OCMediaReceiverApplication> mediaReceiverApplication();

    void play();
    void pause();
    // Asks our receiver application to stop, then stops the media.
    void stop();
    void seekToPosition(double seconds);
    void loadMediaFromURL(const std::string& url, const std::string& contentType, bool autoplay);
    void setVolume(float level);
    void mute(bool muted);
    void sendAppDetails(const nlohmann::json& details);
    void requestMediaStatus();
    void requestMediaStatus(std::shared_ptr<const OCMediaStatus> status);

    // "sender-" and a random number of 0 to 99998.
    static std::string generateSenderId();

    void didReceiveTextMessage(const std::string& text) override;

    // The media channel's events.
    void mediaControlChannelDidCompleteLoadWithSessionID(OCMediaControlChannel& channel, int64_t sessionID) override;
    void mediaControlChannelDidUpdateStatus(OCMediaControlChannel& channel) override;

private:
    explicit OCDefaultMediaReceiverController(const std::string& protocolNamespace);
    // Reads a RECEIVER_STATUS; true when it listed our application, ready to cast.
    bool readReceiverStatus(const nlohmann::json& status);
    void join();
    void statusTimerFired();

    std::weak_ptr<OCDefaultMediaReceiverController> self_;
    const std::string senderId_;
    const std::shared_ptr<OCMediaControlChannel> mediaChannel_;
    mutable std::mutex mutex_;
    std::weak_ptr<OCDefaultMediaReceiverControllerDelegate> delegate_;
    std::string chromecastAppID_;
    OCMediaReceiverStatus status_;
    std::optional<std::string> transportId_;
    bool applicationHasLaunched_ = false;
    // Touched on the work queue only.
    bool statusTimerArmed_ = false;
    OCMediaStatus::PlayerState lastPlayerState_ = OCMediaStatus::kPlayerStateUnknown;
};
