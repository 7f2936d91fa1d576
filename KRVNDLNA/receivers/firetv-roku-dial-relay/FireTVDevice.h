#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/KRVNDialAppResource.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include "platform/MainLoop.h"

#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class FireTVDeviceDelegate;
class OONDevice;
class WSServer;
namespace platform {
class HttpClient;
}

// One Fire TV, seen through DIAL (the stick's DIAL server) and through the DLNA renderer
// that our receiver application announces while it runs. Until the renderer is known the
// device is "FIRETVDIAL" (kind 5, inactive); once it is merged in, the device answers
// with the renderer's uuid as "FireTV" (kind 1, active) and is played over UPnP.
//
// The device checks over DIAL whether the receiver is installed and running, and
// launches it. Every DIAL request is asynchronous on the HTTP client's thread; the
// readiness wait after a launch ticks on the main loop every 1/60 s and gives up on the
// 1200th tick (20 s), with at most one DIAL status request in flight at a time.
//
// A Fire TV whose receiver the relay reported ("FireTVOON", kind 1) is a device of its own:
// it asks the receiver over the relay to connect to our websocket server, becomes active
// when the receiver reports "connected" there, and is played by sending the stream URL on
// the receiver's own websocket. Its host stays "FireTVFlingNoIP"; the address the relay
// reported, from which the receiver connects, is its receiverHost.
//
// Fields are read from any thread while the registry or a DIAL answer changes them;
// each access takes the device's own lock.
class FireTVDevice : public KRVNRendererDevice, public std::enable_shared_from_this<FireTVDevice> {
public:
    static constexpr const char* kNoIPHost = "FireTVFlingNoIP";
    static constexpr const char* kAliasFireTVKey = KRVNSettingsKeys::kAliasFireTV;
    static constexpr int kReadinessTicks = 1200;
    static constexpr std::chrono::nanoseconds kReadinessTick{1'000'000'000LL / 60};
    static constexpr std::chrono::seconds kFreshAnswer{5};
    // Connect and play requests wait for the websocket server in steps of this, for at most
    // kServerWaitLimit.
    static constexpr std::chrono::milliseconds kServerRetryDelay{500};
    static constexpr std::chrono::seconds kServerWaitLimit{60};
    static constexpr std::chrono::seconds kRegistrationTimeLimit{15};
    // The setting holding the sender registry's address (https only).
    static constexpr const char* kSenderRegistryKey = KRVNSettingsKeys::kSenderRegistryServiceURL;
    static constexpr const char* kDefaultSenderRegistry = "https://senders.korvanetv.com";

    // What the websocket road works with; what is left empty is the process's own.
    struct Environment {
        std::function<std::shared_ptr<WSServer>()> webSocketServer; // WSServer::sharedInstance()
        platform::HttpClient* httpClient = nullptr;                 // the shared client
    };
    static void setEnvironment(Environment environment);

    // From the record of the DIAL sighting; the delegate (the registry) is not owned.
    static std::shared_ptr<FireTVDevice> initFireTVDialDevice(const std::shared_ptr<KRVNRendererDevice>& device,
                                                              std::weak_ptr<FireTVDeviceDelegate> delegate);
    // From the record of the receiver's renderer; no delegate.
    static std::shared_ptr<FireTVDevice> initWithFireTVDMRDevice(const std::shared_ptr<KRVNRendererDevice>& device);
    // From a receiver the relay reported; with FIRETV_SUPPORT it asks the receiver to
    // connect to our websocket server.
    static std::shared_ptr<FireTVDevice> initWithOONDevice(const std::shared_ptr<OONDevice>& device,
                                                           std::weak_ptr<FireTVDeviceDelegate> delegate);

    // Merges a later DIAL sighting: the descriptive fields only while no renderer is
    // known; the DIAL uuid, Application-URL and application name always.
    void updateFireTVDialDevicePropertiesInDevice(const std::shared_ptr<KRVNRendererDevice>& device);
    // Merges the receiver's renderer: its uuid, address and model fields; the friendly
    // name and manufacturer stay.
    void updateFireTVDMRDevicePropertiesInDevice(const std::shared_ptr<KRVNRendererDevice>& device);

    // --- Fields ---
    Text url() const;
    std::shared_ptr<FireTVDeviceDelegate> delegate() const;
    bool isFirstDetectedDeviceDial() const;
    bool isOON() const;
    Text dialUuid() const;
    Text appUrl() const;
    Text dialAppName() const;
    Text dlnaUuid() const;
    bool isActiveFireTVDevice() const;
    void setIsActiveFireTVDevice(bool value);
    double progress() const;
    Text firstAddedDeviceUuid() const;
    // The host of `url`, or "FireTVFlingNoIP" without one.
    Text ipAddress() const;
    // Whether a DIAL or renderer sighting of this box came from that host; a reset keeps
    // the addresses seen.
    bool isAtAddress(const std::string& host) const;

    // --- Answers that differ from the base class ---
    Text uuid() const override;
    Text alias() const override;
    KRVNMediaRendererType mrType() const override;
    bool isActive() const override;
    Text host() const override;
    Text iconURL() const override;
    bool supportsNativePlayer() const override;
    Dictionary descriptionDict() const override;

    // --- Receiver application ---
    std::optional<bool> doesSupportNativePlayerForDevice() override;
    std::optional<bool> isNativePlayerRequiredForDevice() override;
    // Completes on the HTTP client's thread (at once without an Application-URL).
    bool isNativePlayerInstalled(Completion completion) override;
    // The renderer is known and DIAL reports the receiver running. Off the main loop this
    // asks the device with a request of its own on the calling thread, so it answers as
    // soon as the TV does on any thread, the HTTP client's completion queue included; on
    // the main loop it never blocks: it answers the newest status when it is at most
    // kFreshAnswer old (else NO) and refreshes it in the background.
    std::optional<bool> isNativePlayerReady() override;
    // Launches the receiver when DIAL reports it stopped and waits until it is ready. The
    // completion runs once: on the HTTP client's thread when no wait is needed or the TV
    // refused the launch (false at once), on the main loop when the wait ends.
    bool launchNativePlayerIfRequired(Completion completion) override;
    bool requestNativePlayerInstallation() override;
    bool doesNativePlayerSupportAds(Completion completion) override;
    std::optional<Text> getDLNAUUID() override;

    // --- DIAL ---
    // How the receiver's DIAL status answers are read. Installed: an HTTP answer that is
    // no 404 and whose body is neither empty nor "Error 404" (a DIAL server answers 404
    // for an application it does not know, whatever text it sends along). Running: an
    // HTTP answer that is no 404 and whose body contains "running". Stopped (a launch is
    // due): an HTTP answer whose body contains "stopped".
    static bool answerShowsInstalled(const KRVNDialAppResource::Answer& answer);
    static bool answerShowsRunning(const KRVNDialAppResource::Answer& answer);
    static bool answerShowsStopped(const KRVNDialAppResource::Answer& answer);
    void isFireTVAppInstalledThroughDial(Completion completion);
    // True when the status answer's body contains "running"; one request at a time,
    // later callers join the one in flight.
    void isFireTVAppRunningThroughDial(Completion completion);
    // GET, and POST when the answer contains "stopped"; true when the TV took the POST (a
    // 2xx answer). A POST that gets an error answer or none is logged as an error.
    void launchFireTVApp(Completion completion);
    void requestToURL(const std::string& url, const std::string& withHttpMethod,
                      KRVNDialAppResource::Completion completion);
    // Back to the DIAL-only state; drops this device as current device of the renderer list.
    void resetBackToBaseDeviceState();

    // How many DIAL status requests the running test has sent.
    uint64_t statusRequestsSent() const;

    // --- Websocket road ---
    // The address the receiver speaks from (the relay's report, else the device's host).
    Text receiverHost() const;
    // Asks the receiver, through the relay, to connect to our websocket server; while the
    // server has not started, asks again every 0.5 s (one chain per device, at most 60 s).
    void sendOONDeviceConnectRequest(const std::shared_ptr<OONDevice>& device);
    // A status of the receiver ("msg" "connected" makes the device active and listed).
    void processMessage(const nlohmann::json& message);
    // Sends {"command": "PLAY", "uri": url} on the receiver's own websocket; while the
    // server has not started, tries again every 0.5 s (a new play replaces the waiting one).
    void playMedia(const std::string& url, const std::string& contentType);
    // Adds "instruction": "UPDATE" and sends the information on the receiver's websocket.
    bool sendAppInformationUpdate(nlohmann::json& information) override;
    // The sender registration, now when the websocket server runs, else when it starts.
    bool startWSServer() override;
    // Publishes the websocket server's address for this television (off the main loop,
    // time-limited); the completion (may be empty) gets whether the registry took it.
    void publishSenderInfo(std::function<void(bool)> completion = nullptr);
    // The work to run once the websocket server has started; empty when there is none.
    std::function<void()> socketServerReady() const;
    std::optional<std::string> toJSon(const nlohmann::json& dictionary) const;

private:
    struct ReadinessWait;
    // How a launch ended: no POST was needed (already running, not installed, or no
    // status answer), the TV took the POST, or it answered it with an error or not at all.
    enum class LaunchOutcome { NotNeeded, Launched, Refused };

    void launchReceiver(std::function<void(LaunchOutcome)> completion);

    FireTVDevice() = default;
    Text resourceURL() const;
    void rememberAddress(const Text& location);
    // The readiness test: false without a renderer (no request); otherwise the running
    // test, noting "AliasFireTV" when the receiver is not running. Null callback: refresh only.
    void probeReadiness(Completion completion);
    void startReadinessWait(Completion completion);
    void tick(const std::shared_ptr<ReadinessWait>& wait);
    static void setAliasFireTV(bool value);

    // A request that waits for the websocket server: its timer on the main loop and when
    // its chain began (main-loop clock).
    struct ServerWait {
        uint64_t timer = 0;
        uint64_t since = 0;
        bool pending = false;
    };
    static std::shared_ptr<WSServer> webSocketServer();
    // Runs `attempt` again after the retry delay, replacing the waiting one; false (logged)
    // when the chain has waited its limit.
    bool retryLater(ServerWait FireTVDevice::*slot, const char* what, std::function<void(FireTVDevice&)> attempt);
    void endWait(ServerWait FireTVDevice::*slot);

    mutable std::mutex fieldsMutex_;
    Text url_;
    std::weak_ptr<FireTVDeviceDelegate> delegate_;
    bool isFirstDetectedDeviceDial_ = false;
    bool isOON_ = false;
    Text dialUuid_;
    Text appUrl_;
    Text dialAppName_;
    Text dlnaUuid_;
    bool isActiveFireTVDevice_ = false;
    double progress_ = 0;
    std::set<std::string> addresses_;

    // The running test in flight, its waiting callers and the newest answer.
    mutable std::mutex probeMutex_;
    bool probeInFlight_ = false;
    std::vector<Completion> probeWaiters_;
    uint64_t probesSent_ = 0;
    uint64_t lastAnsweredProbe_ = 0; // number of the newest answered probe (1-based)
    bool lastRunning_ = false;
    uint64_t lastAnswerNanos_ = 0; // monotonic time of the newest answer

    // The websocket road; under fieldsMutex_.
    std::function<void()> socketServerReady_;
    ServerWait connectWait_;
    ServerWait playWait_;
};
