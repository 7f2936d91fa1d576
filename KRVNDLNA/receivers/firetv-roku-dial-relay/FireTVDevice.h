#pragma once

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/KRVNDialAppResource.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include "platform/MainLoop.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class FireTVDeviceDelegate;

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
// Fields are read from any thread while the registry or a DIAL answer changes them;
// each access takes the device's own lock.
class FireTVDevice : public KRVNRendererDevice, public std::enable_shared_from_this<FireTVDevice> {
public:
    static constexpr const char* kNoIPHost = "FireTVFlingNoIP";
    static constexpr const char* kAliasFireTVKey = "AliasFireTV";
    static constexpr int kReadinessTicks = 1200;
    static constexpr std::chrono::nanoseconds kReadinessTick{1'000'000'000LL / 60};
    static constexpr std::chrono::seconds kFreshAnswer{5};

    // From the record of the DIAL sighting; the delegate (the registry) is not owned.
    static std::shared_ptr<FireTVDevice> initFireTVDialDevice(const std::shared_ptr<KRVNRendererDevice>& device,
                                                              std::weak_ptr<FireTVDeviceDelegate> delegate);
    // From the record of the receiver's renderer; no delegate.
    static std::shared_ptr<FireTVDevice> initWithFireTVDMRDevice(const std::shared_ptr<KRVNRendererDevice>& device);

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
    int mrType() const override;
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
    // asks the device (joining a request already in flight); on the main loop it never
    // blocks: it answers the newest status when it is at most kFreshAnswer old (else NO)
    // and refreshes it in the background.
    std::optional<bool> isNativePlayerReady() override;
    // Launches the receiver when DIAL reports it stopped and waits until it is ready. The
    // completion runs once: on the HTTP client's thread when no wait is needed, on the
    // main loop when the wait ends.
    bool launchNativePlayerIfRequired(Completion completion) override;
    bool requestNativePlayerInstallation() override;
    bool doesNativePlayerSupportAds(Completion completion) override;
    std::optional<Text> getDLNAUUID() override;

    // --- DIAL ---
    void isFireTVAppInstalledThroughDial(Completion completion);
    // True when the status answer's body contains "running"; one request at a time,
    // later callers join the one in flight.
    void isFireTVAppRunningThroughDial(Completion completion);
    // GET, and POST when the answer contains "stopped"; true when the POST was sent.
    void launchFireTVApp(Completion completion);
    void requestToURL(const std::string& url, const std::string& withHttpMethod,
                      KRVNDialAppResource::Completion completion);
    // Back to the DIAL-only state; drops this device as current device of the renderer list.
    void resetBackToBaseDeviceState();

    // How many DIAL status requests the running test has sent.
    uint64_t statusRequestsSent() const;

private:
    struct ReadinessWait;

    FireTVDevice() = default;
    Text resourceURL() const;
    void rememberAddress(const Text& location);
    // The readiness test: false without a renderer (no request); otherwise the running
    // test, noting "AliasFireTV" when the receiver is not running. Null callback: refresh only.
    void probeReadiness(Completion completion);
    void startReadinessWait(Completion completion);
    void tick(const std::shared_ptr<ReadinessWait>& wait);
    static void setAliasFireTV(bool value);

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
};
