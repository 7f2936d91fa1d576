#pragma once

#include "KRVNModel/KRVNRendererDevice.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class ChromecastController;
class OCDevice;
namespace platform {
struct HttpRequest;
}

// The television record of one Cast device, as the rest of the device layer sees it
// (alias "CAST", driven as kind 2). It wraps the discovery record, fills its name, model,
// manufacturer and uuid from the description every Cast device serves on port 8008,
// checks once a second that the device still answers there and reports it offline to its
// controller after two silent checks in a row, and passes application-information updates
// to our receiver application through the controller.
//
// The description and the checks are read off the main loop (the HTTP client's thread),
// bounded in time and size; the pauses between checks run on the main loop's clock.
class ChromecastDevice : public KRVNRendererDevice {
public:
    static constexpr uint16_t kDescriptionPort = 8008;
    static constexpr std::chrono::milliseconds kDescriptionTimeout{5000};
    static constexpr size_t kMaxDescriptionBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds kHeartbeatTimeout{1500};
    static constexpr std::chrono::seconds kHeartbeatInterval{1};

    // Told the device and whether reading its description failed.
    using DetailsCompletion = std::function<void(const std::shared_ptr<ChromecastDevice>& device, bool failed)>;

    static std::shared_ptr<ChromecastDevice> initWithDevice(std::shared_ptr<OCDevice> device,
                                                            std::weak_ptr<ChromecastController> controller);
    ~ChromecastDevice() override;

    const std::shared_ptr<OCDevice>& gckDevice() const { return gckDevice_; }
    std::shared_ptr<ChromecastController> controller() const { return controller_.lock(); }
    // The description's "device" element: each child element's text under its name, as
    // {"text": …} (the first of repeated elements).
    nlohmann::json dlnaDictionary() const;
    int64_t heartBeatFailureCount() const { return heartBeatFailureCount_.load(); }
    // The discovery record's address; none without a record.
    Text ipAddress() const;
    // "http://<address>:8008/ssdp/device-desc.xml" (IPv6 in brackets); empty without an address.
    std::string descriptionURL() const;

    // Reads the description. Success fills the identity, starts the heartbeat and calls the
    // completion on the main loop; an unreadable description calls it with failed on the
    // HTTP client's thread. Without an address, or when the description has no usable
    // "device" element, nothing is called.
    void fetchPlayerDetails(DetailsCompletion completion);
    // What a served description did to the device.
    enum class DescriptionOutcome {
        Unreadable, // no device description: nothing taken
        TooLittle,  // names too little of the device (logged): nothing taken
        Taken,      // the identity (names, identifier, host `address`) is the description's
    };
    // The step of fetchPlayerDetails that reads the description's text and takes the
    // identity from it; the heartbeat and the completion are the caller's.
    DescriptionOutcome takeDescription(const std::string& xml, const std::string& address);
    // One heartbeat check.
    void heartBeat();
    // Ends the heartbeat (the device is going away).
    void stopHeartBeat();

    // The extraction rules over the "device" element.
    static std::string extractFriendlyName(const nlohmann::json& device);
    static std::string extractModelName(const nlohmann::json& device);
    static std::string extractManufacturer(const nlohmann::json& device);
    static Text extractUUID(const nlohmann::json& device);
    // The "device" element of a description document; none when it is not XML with a
    // root "device" element.
    static std::optional<nlohmann::json> readDescription(const std::string& xml);
    static std::optional<std::string> toJSon(const nlohmann::json& dictionary);

    // Same object, or both hold the same discovery record.
    bool isEqual(const KRVNRendererDevice& other) const;

    // KRVNPlayerPresentation
    KRVNMediaRendererType mrType() const override;
    // "CAST", whatever alias the capabilities list would give.
    Text alias() const override;
    Text host() const override;
    Text iconURL() const override;
    std::optional<bool> isIOSDevice() const override;
    bool canControlVolume() const override { return true; }
    bool canMute() const override { return true; }
    bool supportsNativeHLS() const override { return true; }
    std::optional<bool> doesNativePlayerHandleStreamOrientation() override { return false; }
    bool doesNativePlayerSupportAds(Completion completion) override;
    // Adds "action": "appupdate" to the dictionary and sends it, as JSON text, to our
    // receiver application.
    bool sendAppInformationUpdate(nlohmann::json& information) override;

private:
    ChromecastDevice(std::shared_ptr<OCDevice> device, std::weak_ptr<ChromecastController> controller);
    // A GET of the description, bounded in time and size.
    platform::HttpRequest descriptionRequest(std::chrono::milliseconds limit) const;
    void reportOffline();

    std::weak_ptr<ChromecastDevice> self_;
    const std::shared_ptr<OCDevice> gckDevice_;
    const std::weak_ptr<ChromecastController> controller_;
    mutable std::mutex detailsMutex_;
    nlohmann::json dlnaDictionary_;
    std::atomic<int64_t> heartBeatFailureCount_{0};
    std::atomic<bool> heartBeatStopped_{false};
};
