#pragma once

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDeviceDelegate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KRVNRendererDevice;
class RokuDevice;

// The registry of Roku players: it makes a RokuDevice of each player discovery reports,
// keeps one object per uuid (a rediscovered player replaces the older object, which is
// stopped, and moves to the end of the list), offers every reachable player to the
// renderer list on the main loop, relays the devices' events, and hands playback and
// install requests to the registered device of the caller's uuid.
//
// One re-entrant lock guards the list, lookups included; calls that wait for the main
// loop are made without it.
class RokuFinder : public RokuDeviceDelegate, public std::enable_shared_from_this<RokuFinder> {
public:
    using Device = std::shared_ptr<RokuDevice>;
    using Record = std::shared_ptr<KRVNRendererDevice>;
    // Told, on the main loop, of a player whose channel was just installed.
    using ActivationHandler = std::function<void(const Device&)>;

    // The process's registry, made on first use and kept until the process ends.
    static std::shared_ptr<RokuFinder> onlyInstance();
    RokuFinder() = default;

    void setRokuChannelID(const std::string& channelID);
    std::string rokuChannelID() const;
    void setActivationHandler(ActivationHandler handler);

    // A player from discovery (on its callback thread): made, registered and checked there.
    void addRokuDevice(const Record& record);
    void addDevice(const Device& device);
    void removeDevice(const Device& device);
    Device deviceWithUUID(const std::optional<std::string>& uuid);
    // The players whose channel is installed, in list order.
    std::vector<Device> activeDevices();
    std::vector<Device> rokuDevices();
    // Takes the installed players off the renderer list, then forgets and stops every player.
    void resetDeviceList();

    // Requests for the registered player of the record's uuid; false (logged) without one.
    bool playMedia(const std::string& url, const std::string& contentType, const Record& onDevice);
    bool pauseMediaOnDevice(const Record& device);
    bool resumeMediaOnDevice(const Record& device);
    bool seekMedia(uint64_t seconds, const Record& onDevice);
    bool stopMediaOnDevice(const Record& device);
    bool getPositionFromDevice(const Record& device);
    bool installPlayerOnDevice(const Record& device);

    // RokuDeviceDelegate
    void rokuDeviceDetected(const Device& device, bool isActive) override;
    void rokuDeviceDidBecomeActive(const Device& device) override;
    void rokuDeviceDidBecomeLost(const Device& device) override;

private:
    Device registered(const Record& record, const char* missing);

    mutable std::recursive_mutex lock_;
    std::vector<Device> rokuDevices_;
    std::string rokuChannelID_;
    ActivationHandler activationHandler_;
};
