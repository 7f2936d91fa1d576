#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONCMAFStreamer.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class OONDeviceDelegate;

// One player (a receiver application on a television) that the relay client has seen in a
// joined session: a TV device of kind 7. It asks the player for its properties, turns play,
// pause, seek and stop into relay playback commands, forwards the application information,
// keeps one streamer that pushes the mirror stream to the player or to its proxy, and turns
// the player's playback-state messages into the device layer's progress notification.
//
// Every message goes through the delegate (the relay client) to `remoteID`. Fields may be
// read from any thread; the relay client changes them on its queue.
class OONDevice : public KRVNRendererDevice, public std::enable_shared_from_this<OONDevice> {
public:
    static constexpr const char* kProgressNotification = KRVNNotificationNames::kKRVNWSMediaPlaybackProgressNotificationForDeviceAndMedia;
    // The setting holding the web address a player is asked to reach ("pingurl").
    static constexpr const char* kPingURLKey = KRVNSettingsKeys::kRelayPingURL;
    static constexpr const char* kDefaultPingURL = "https://www.korvanetv.com/ping";
    static constexpr const char* kInitialAlias = KRVNReceiverFamily::kOONTS;

    // What a device works with: its streamers' environment, and where work that may wait
    // for the relay connection runs (the property request).
    struct Environment {
        OONCMAFStreamer::Environment streaming;
        std::function<void(std::function<void()>)> runInBackground;
    };

    // A device for the player, with an idle transport-stream streamer; asks for the
    // player's properties in the background.
    static std::shared_ptr<OONDevice> initWithRemoteID(const std::string& remoteID, const std::string& andSessionID,
                                                       std::weak_ptr<OONDeviceDelegate> delegate,
                                                       Environment environment);
    ~OONDevice() override;

    // The text under `key` of a relay message or property set; none when absent or not text.
    static std::optional<std::string> textOf(const nlohmann::json& message, const char* key);

    // --- Fields ---
    std::string remoteID() const;
    std::optional<std::string> proxyID() const;
    std::string sessionID() const;
    std::shared_ptr<OONDeviceDelegate> delegate() const;
    std::shared_ptr<OONCMAFStreamer> streamer() const;
    int playbackState() const { return playbackState_.load(); }
    bool rotateOnDevice() const { return rotateOnDevice_.load(); }
    bool proxyrequired() const { return proxyrequired_.load(); }
    bool cMAF() const { return cMAF_.load(); }
    bool localnetwork() const { return localnetwork_.load(); }

    // --- Answers that differ from the base class ---
    // From the manufacturer each time: "OONSamsung", "OONRoku", "OONCMAFLG"/"OONTSLG", else "OONTS".
    Text alias() const override;
    KRVNMediaRendererType mrType() const override;
    std::optional<bool> doesNativePlayerHandleStreamOrientation() override;
    bool sendAppInformationUpdate(nlohmann::json& information) override;

    // --- Operations ---
    void requestPlayerProperties();
    // The properties of the player's answer; then a streamer of the kind `cMAF` selects.
    void setProperties(const nlohmann::json& properties);
    void reloadStreamer();
    // A proxy carries the stream from now on; none: the proxy left (a fresh, idle streamer).
    void sendVideoToProxy(const std::optional<std::string>& connection);
    void playMedia(const std::string& url, const std::string& contentType);
    void pauseMedia();
    void resumeMedia();
    void seekMedia(uint64_t seconds);
    void stopMedia();
    void getPosition();
    void sendPlaybackCommand(const std::string& command, int withSequence);
    // The "content" object of a "PLAYBACKSTATE" message.
    void parsePlaybackState(const nlohmann::json& content);

    // The compact JSON text, or none after logging "Got an error: …".
    std::optional<std::string> toJSon(const nlohmann::json& dictionary) const;
    // The playbackState number of a "status" word; none for another word.
    static std::optional<int> playbackStateForStatus(const std::string& status);

private:
    OONDevice(std::string remoteID, std::string sessionID, std::weak_ptr<OONDeviceDelegate> delegate,
              Environment environment);
    std::shared_ptr<OONCMAFStreamer> makeStreamer(const std::string& peer) const;
    bool send(const nlohmann::json& message) const;

    const Environment environment_;
    const std::string remoteID_;
    const std::string sessionID_;
    const std::weak_ptr<OONDeviceDelegate> delegate_;

    mutable std::mutex mutex_; // proxyID_ and streamer_
    std::optional<std::string> proxyID_;
    std::shared_ptr<OONCMAFStreamer> streamer_;

    std::atomic<int> playbackState_{0};
    std::atomic<bool> rotateOnDevice_{true};
    std::atomic<bool> cMAF_{false};
    std::atomic<bool> proxyrequired_{true};
    std::atomic<bool> localnetwork_{false};
};
