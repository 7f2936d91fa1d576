#pragma once

#include "KRVNModel/KRVNRendererDevice.h"

#include "platform/HttpClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class RokuCommandSocket;
class RokuDeviceDelegate;

// One Roku player, driven through its External Control Protocol (ECP, HTTP on port 8060)
// and through the maker's receiver channel installed on it. The channel list "query/apps"
// tells whether the channel is installed (and, every 2 s once it is, that the player is
// still there: the heartbeat); "launch/11" opens the channel store on the channel's page;
// a launch naming the channel starts it with the stream to play. Playback is then
// controlled over the channel's command socket (RokuCommandSocket).
//
// Renderer kind 4, alias "ROKU" ("ROKU_Manual" for a relay record). HTTP requests never
// run on the main loop: the first check runs on the discovery thread, every other request
// is asynchronous, and the waits between heartbeats and install checks are main-loop
// timers. Delegate calls come from the HTTP client's thread (or the discovery thread).
// Fields are shared by those threads and the main loop; each access is guarded.
//
// A device that is replaced or reset is stopped: its heartbeat, install watch and command
// socket end. The heartbeat also ends when the player is lost; the install watch when the
// channel is found, the player is lost, or after kInstallWatchLimit.
class RokuDevice : public KRVNRendererDevice, public std::enable_shared_from_this<RokuDevice> {
public:
    static constexpr uint16_t kEcpPort = 8060;
    static constexpr std::chrono::milliseconds kCheckLimit{1500};
    static constexpr std::chrono::seconds kHeartbeatInterval{2};
    static constexpr std::chrono::milliseconds kShockInterval{100};
    static constexpr int kFlatlinesBeforeLoss = 4; // the fifth failure in a row is a loss
    static constexpr std::chrono::seconds kInstallWatchDelay{10};
    static constexpr std::chrono::seconds kInstallWatchInterval{5};
    static constexpr std::chrono::minutes kInstallWatchLimit{10};
    // Checks of the install watch: one every kInstallWatchInterval for kInstallWatchLimit.
    static constexpr int kInstallWatchSteps = static_cast<int>(kInstallWatchLimit / kInstallWatchInterval);

    // From a discovery record; the delegate (the registry) is not owned.
    static std::shared_ptr<RokuDevice> initWithDevice(const std::shared_ptr<KRVNRendererDevice>& record,
                                                      std::weak_ptr<RokuDeviceDelegate> delegate);
    ~RokuDevice() override;

    // The ECP base URL, ending in "/": the record's location when it is an http URL on the
    // player's own address (its origin), else "http://<host>:8060/".
    std::string url() const;
    std::string appID() const;
    bool isActiveRokuDevice() const;
    bool isReachable() const;
    bool isLimitedAccess() const;
    int flatlineCounter() const;
    // The host of url().
    std::string ipAddress() const;

    // --- Answers that differ from the base class ---
    KRVNMediaRendererType mrType() const override { return KRVNMediaRendererTypeRoku; }
    bool isActive() const override { return isActiveRokuDevice(); }
    Text iconURL() const override { return std::nullopt; }
    std::optional<bool> isIOSDevice() const override { return false; }
    bool supportsNativeHLS() const override { return true; }
    bool canControlVolume() const override { return false; }
    bool canMute() const override { return false; }
    std::optional<bool> isConnected() override { return true; }
    Dictionary descriptionDict() const override;

    // --- Channel ---
    // The first check after creation, on the discovery thread; then tells the delegate.
    void fetchKorvaneAppID();
    // Asks the player for its channels and waits (at most kCheckLimit); never on the main loop.
    bool checkWhetherDeviceIsActive();
    // Finds the channel in a channel list and keeps its id.
    bool appIDFoundInData(const std::string& data);
    // Starts the heartbeat unless it runs.
    void heartBeat();
    bool isNativePlayerInstalled(Completion completion) override;
    bool doesNativePlayerSupportAds(Completion completion) override;
    // Opens the channel store on the channel's page, then watches for the channel.
    void addChannel(const std::string& channelStoreID);
    // Launches the channel with the stream; on success the command socket opens.
    void playMedia(const std::string& url, const std::string& contentType);

    // --- Command socket ---
    void sendMessage(const std::string& command);
    void pauseMedia();
    void resumeMedia();
    void seekMedia(uint64_t seconds);
    void stopMedia();
    void getPosition();
    bool sendAppInformationUpdate(nlohmann::json& information) override;
    bool isCommunicationChannelActive() const;

    // Ends the heartbeat, the install watch and the command socket for good.
    void stop();
    bool isStopped() const { return stopped_.load(); }
    bool isHeartbeatRunning() const { return heartbeatRunning_.load(); }

    // The player's command socket port (tests only; 54321 otherwise).
    static void setCommandPortForTesting(uint16_t port);

private:
    RokuDevice() = default;
    std::shared_ptr<RokuDeviceDelegate> delegate() const;
    platform::HttpRequest channelListRequest() const;
    // Applies a channel-list answer to the flags (the check's steps 3 to 5).
    void applyCheck(const platform::HttpResponse& response);
    void beat();
    void beatAnswered(const platform::HttpResponse& response);
    void watchInstall(uint64_t watch, int step);
    std::shared_ptr<RokuCommandSocket> commandSocket();

    mutable std::mutex fieldsMutex_;
    std::string url_;
    std::string appID_;
    bool isActiveRokuDevice_ = false;
    bool isReachable_ = false;
    bool isLimitedAccess_ = false;
    int flatlineCounter_ = 0;
    std::weak_ptr<RokuDeviceDelegate> delegate_;
    std::shared_ptr<RokuCommandSocket> socket_;

    std::atomic<bool> stopped_{false};
    std::atomic<bool> heartbeatRunning_{false};
    std::atomic<uint64_t> installWatch_{0}; // number of the install watch that may go on
};
