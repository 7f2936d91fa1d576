#pragma once

#include "KRVNDLNA/Opencast/OCCastChannel.h"
#include "KRVNDLNA/Opencast/OCMediaInformation.h"
#include "KRVNDLNA/Opencast/OCMediaStatus.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class OCMediaControlChannelDelegate;

// The sender's end of the Cast media namespace towards one receiver application: it
// writes LOAD, PLAY, PAUSE, STOP, SEEK and GET_STATUS, the volume requests (on the
// receiver namespace), and our receiver application's APP_UPDATE messages (on its status
// namespace), and reads MEDIA_STATUS and LOAD_FAILED into its media status.
//
// Requests answer the request id they sent, or -1 when they need a media status and the
// channel has none yet (nothing is sent then). Incoming texts are read on the connection's
// work queue; requests may come from any thread, and the media status is handed out as a
// record that is never changed afterwards.
class OCMediaControlChannel : public OCCastChannel {
public:
    static constexpr const char* kLoadFailedDomain = "load_failed";

    OCMediaControlChannel();

    std::shared_ptr<OCMediaControlChannelDelegate> delegate() const;
    void setDelegate(std::weak_ptr<OCMediaControlChannelDelegate> delegate);
    // The current media status; null until the first incoming message.
    std::shared_ptr<const OCMediaStatus> mediaStatus() const;
    std::shared_ptr<const OCMediaInformation> mediaInformation() const;
    // The last reported position (seconds) and command mask.
    double approximateStreamPosition() const;
    int32_t supportedMediaCommands() const;
    // LOAD requests waiting for their answer, by request id.
    size_t pendingRequestCount() const;

    int64_t loadMedia(const OCMediaInformation& media, bool autoplay = false, double playPosition = 0);
    int64_t play();
    int64_t pause();
    int64_t stop();
    int64_t seekToTimeInterval(double position);
    int64_t setStreamVolume(float level);
    int64_t setStreamMuted(bool muted);
    // GET_STATUS; sent also without a media status (session id 0).
    int64_t requestStatus();
    // Adopts the given status (none: forgets it), then requestStatus().
    int64_t requestStatusForID(std::shared_ptr<const OCMediaStatus> status);
    // APP_UPDATE with the given details (this system passes a JSON text).
    int64_t sendAppDetails(const nlohmann::json& details);
    // APP_UPDATE asking our receiver application to stop, or to end itself.
    void sendStop();
    void sendKill();

    // The "media" object of a LOAD.
    static nlohmann::json dictionaryFromMediaInformation(const OCMediaInformation& media);

    void didConnect() override;
    void didReceiveTextMessage(const std::string& text) override;

private:
    // Draws a request id and sends the request on the channel's namespace (or the given
    // one, with the given ids); -1 without a media status when one is needed.
    int64_t send(nlohmann::json request, bool needsStatus, const char* protocolNamespace = nullptr,
                 bool platformEndpoints = false);

    mutable std::mutex mutex_;
    std::weak_ptr<OCMediaControlChannelDelegate> delegate_;
    std::shared_ptr<const OCMediaStatus> mediaStatus_;
    std::shared_ptr<const OCMediaInformation> mediaInformation_;
    std::map<int64_t, std::string> pendingRequests_;
    double currentStreamPosition_ = 0;
    int32_t supportedMediaCommands_ = 0;
    // The item as last reported; touched only while an incoming text is read.
    std::string contentID_;
    int64_t streamType_ = 0;
    std::string contentType_;
    nlohmann::json metadata_;
    double streamDuration_ = 0;
    nlohmann::json customData_;
};
