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
// A receiver that the relay service reports (its model is our receiver's) becomes a device
// of its own ("FireTVOON"), unless the registry already lists a "FireTV" or "FireTVOON"
// device of its uuid; the registry leaves such devices out of every merge. The process's
// registry answers the websocket server's lookups (see FireTVReceiverFinder).
//
// One re-entrant lock guards the list, lookups included; calls that wait for the main
// loop are made without it.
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
    // A relay player whose model is our Fire TV receiver's (on the relay client's queue).
    void addDeviceFromOON(const Renderer& device);
    // Plays on a relay-found device over the websocket server (renderer control).
    void playMedia(const std::string& url, const std::string& contentType, const Renderer& onDevice);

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
    // For the websocket server: the device of that uuid whose receiver may speak there (a
    // relay-found one first), and the device whose receiver speaks from that address.
    Device receiverWithUUID(const std::string& uuid);
    Device deviceWithReceiverHost(const std::string& host);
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
