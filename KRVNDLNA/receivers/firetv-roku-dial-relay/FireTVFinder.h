#pragma once

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDeviceDelegate.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FireTVDevice;
class KRVNRendererDevice;

// The registry of Fire TV devices. It receives the sightings of a Fire TV (its DIAL
// server, found by the UPnP side, and the DLNA renderers that receiver applications
// announce on it, offered by the renderer list before they join it) and merges them into
// one device per box: a later sighting joins the device that already has its uuid, else
// the device seen at the same host address, the friendly name deciding only between
// several devices at one address. Two sticks of one name at two addresses stay two.
//
// Renderers of the receiver families are recognised by their model name: our receiver's
// ("KorvaneTV FireTV DLNA DMR") merges into the Fire TV; the sibling applications'
// renderers stay plain renderers under their family's alias.
//
// One re-entrant lock guards the list, lookups included; calls that wait for the main
// loop are made without it. The relay road (devices found through the relay service) adds
// devices of its own later; the registry leaves them out of every merge.
class FireTVFinder : public FireTVDeviceDelegate, public std::enable_shared_from_this<FireTVFinder> {
public:
    using Device = std::shared_ptr<FireTVDevice>;
    using Renderer = std::shared_ptr<KRVNRendererDevice>;

    // The DIAL application names of the host applications of the receiver families, and of
    // the maker's remote-control application, which merges every family.
    static constexpr const char* kKorvaneTVHostID = "com.korvane.tvapp";
    static constexpr const char* kPlenvoraHostID = "com.plenvora.tvapp";
    static constexpr const char* kTrimbeckHostID = "com.trimbeck.tvapp";
    static constexpr const char* kSalvenneHostID = "com.salvenne.tvapp";
    static constexpr const char* kDormeckyHostID = "com.dormecky.tvapp";
    static constexpr const char* kRemoteControlHostID = "com.korvane.remote";

    // The process's registry, made on first use and kept until the process ends.
    static std::shared_ptr<FireTVFinder> onlyInstance();
    FireTVFinder() = default;

    // A DIAL record of an Amazon "AFT" device (on the UPnP side's callback thread).
    void addFireTVDialDevice(const Renderer& device);
    // A renderer about to join the renderer list (on the main thread): answers what joins
    // in its place, never null for a given renderer.
    Renderer FindNativePlayerOnDevice(const Renderer& device);

    // FireTVDeviceDelegate
    void FireTVDeviceDetected(const Device& device, bool isActive) override;
    void FireTVDeviceRemoved(const Device& device) override;
    void FireTVDeviceDidBecomeActive(const Device& device) override;

    // The renderer list dropped that uuid.
    void removeDeviceWithDLNAUUID(const std::optional<std::string>& uuid);
    bool isFireTVDialDeviceUUID(const std::optional<std::string>& uuid);
    Device deviceWithUUID(const std::optional<std::string>& uuid);
    Device deviceWithHost(const std::optional<std::string>& host);
    Device deviceWithFriendlyName(const std::optional<std::string>& name);
    // Every device, in list order.
    std::vector<Device> fireTVDevices();
    // Empties the registry and takes its devices off the renderer list.
    void resetDeviceList();

private:
    // The listed device a sighting belongs to: the one with its uuid (as DIAL or renderer
    // uuid), else one seen at its host, the friendly name breaking ties. Call with the lock.
    Device deviceForSighting(const std::optional<std::string>& uuid, bool dialSighting,
                             const std::optional<std::string>& host, const std::optional<std::string>& name);

    std::recursive_mutex lock_;
    std::vector<Device> fireTVDevices_;
};
