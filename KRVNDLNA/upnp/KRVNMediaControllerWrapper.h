#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNCommon/KRVNNotificationObserver.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNModel/KRVNRendererDeviceList.h"

#include "platform/Observable.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class KRVNCodec;
class KRVNControlledRenderer;
class KRVNPair;
class KRVNMediaController;
class KRVNMediaItem;
class KRVNMediaPlayList;
class KRVNPlaybackOptions;
class KRVNRendererDevice;
class KRVNRendererDeviceDescription;
class KRVNUPnPServiceWrapper;
class PLT_DeviceData;
namespace platform {
class UserDefaults;
}

// The one place where the device layer keeps the televisions it has found: every driver
// registers its devices here (addMediaRenderer) and withdraws them (removeDeviceWithUUID).
// Keeps them in one ordered list with an index by host, parks unsupported ones, remembers
// UPnP renderers for the next start, holds the current device with the renderers that
// drive televisions, and forwards playback requests to the current renderer.
//
// A television is known by its uuid at its address: a device offered with a listed uuid
// at another address does not take the entry (nor the selection that names it) while the
// listed one is there; it stands by and takes the entry when the listed one is withdrawn.
// A television that moved (the UPnP side found it gone from its address while another one
// claimed its identity: deviceMovedWithUUID) keeps its entry for as long as a first listing
// of its new address may take (UPnPMoveRules::moveGrace()): its record from
// the new address takes the entry at once, and, when it was the current device, the
// selection and its session, which its new renderer plays on; none coming, it is withdrawn.
//
// The list holds kMaxDevices at most, well above any home's televisions, and
// kMaxDevicesPerHost of one host (a television lists a few entries at most): a new device
// offered to a full list, or beyond its host's share, is not listed (logged once while it
// stays full), unless it is the remembered selection; so are the unsupported devices parked.
//
// One recursive lock guards the list, the host index, the current index and the renderer
// lists; adds, withdrawals and selections re-enter it. Observers of devicesList() are told
// synchronously, inside the lock, on the thread that changed the list.
class KRVNMediaControllerWrapper : public KRVNNotificationObserver,
                                  public std::enable_shared_from_this<KRVNMediaControllerWrapper> {
public:
    using Device = std::shared_ptr<KRVNRendererDevice>;
    using Renderer = std::shared_ptr<KRVNControlledRenderer>;
    using DeviceData = std::shared_ptr<PLT_DeviceData>;
    // Makes the renderer of a selected device (device data only for UPnP renderers).
    using RendererFactory = std::function<Renderer(const Device& device, KRVNMediaController* mediaController,
                                                   const DeviceData& deviceData)>;

    static constexpr size_t kMaxDevices = 256;
    static constexpr size_t kMaxDevicesPerHost = 16;
    static constexpr const char* kLastSelectedDeviceUUIDKey = KRVNSettingsKeys::kLastSelectedDeviceUUID;
    static constexpr const char* kDeviceChangedNotification = KRVNNotificationNames::kKRVNDeviceChanged;
    static constexpr const char* kRendererDevicesChangedNotification = KRVNNotificationNames::kKRVNRendererDevicesChanged;
    static constexpr const char* kSetRendererPlaylistNotification = KRVNNotificationNames::kKRVNSetRendererPlaylist;

    // The process's wrapper (made once by the service manager), or null before that.
    static std::shared_ptr<KRVNMediaControllerWrapper> defaultWrapper();
    static void setDefaultWrapper(std::shared_ptr<KRVNMediaControllerWrapper> wrapper);

    // A wrapper over the media controller (which may be null, and must outlive it). Reads
    // "LastSelectedDeviceUUID" from the defaults, observes LAN-address changes, installs
    // itself as the media controller's wrapper and as the source of the current device.
    // Null defaults or service wrapper mean the process's own.
    static std::shared_ptr<KRVNMediaControllerWrapper> initWithMediaController(
        KRVNMediaController* mediaController, platform::UserDefaults* defaults = nullptr,
        KRVNUPnPServiceWrapper* serviceWrapper = nullptr);
    ~KRVNMediaControllerWrapper() override;
    KRVNMediaControllerWrapper(const KRVNMediaControllerWrapper&) = delete;
    KRVNMediaControllerWrapper& operator=(const KRVNMediaControllerWrapper&) = delete;

    void setMediaRendererFactory(RendererFactory factory);

    // --- Device list ---
    void addMediaRenderer(const Device& device);
    void removeDeviceWithUUID(const std::optional<std::string>& uuid);
    // The device with that uuid no longer answers at its address (fromAddress), and another
    // address (toAddress) claimed its identity: when it is listed at fromAddress, its entry
    // waits for its record from there (UPnPMoveRules::moveGrace()); listed elsewhere, nothing
    // changes.
    void deviceMovedWithUUID(const std::string& uuid, const std::string& fromAddress, const std::string& toAddress);
    void recheckUnsupportedDevices();
    int64_t deviceCount();
    Device deviceAtIndex(int64_t index);
    std::vector<Device> rendererDevices();
    Device rendererDeviceWithHost(const std::string& host);
    int64_t indexOfDeviceWithUUID(const std::string& uuid);
    int64_t getDeviceIndexWithFriendlyName(const std::string& name, const std::string& andHost);
    std::vector<Device> unsupportedDevices();
    // Told the device count after every change of the list (inside the lock).
    platform::Observable<int64_t>& devicesList() { return devicesListCount_; }

    // --- Selection ---
    bool setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit);
    bool setCurrentDevice(const Device& device, bool silentInit);
    bool setCurrentDeviceIndex(int64_t index);
    void unsetCurrentDevice(bool value);
    Device currentDevice();
    int64_t currentDeviceIndex() const;
    bool isDeviceSelected() const { return currentDeviceIndex() != -1; }
    bool canPlay() const { return currentDeviceIndex() >= 0; }
    Renderer currentMediaRenderer();
    // The renderer that drives the listed television with that uuid: the current renderer
    // when it is the current device, else its own, made when it has none. The selection and
    // the remembered selection stay as they are. Null when it is not listed.
    Renderer rendererOfDeviceWithUUID(const std::string& uuid);
    std::optional<std::string> lastSelectedDeviceUUID();

    // --- Renderers and UPnP housekeeping ---
    void removeMediaRendererWithUUID(const std::string& uuid);
    void removeDeviceFromPlt(const Device& device);
    void removePlatinumRendererDevicesAndReload(bool reload);
    void removePlatinumRendererDevicesAndReload(bool reload, bool synchronized);
    void handleActionResponseTimeout(const DeviceData& deviceData);
    // A television's declared formats (after a GetProtocolInfo answer).
    void sendDeviceDescription(const std::shared_ptr<KRVNRendererDeviceDescription>& description);
    std::vector<Renderer> mediaRenderers();
    std::vector<Renderer> deadMediaRenderers();

    // --- Playback entry points (on the current renderer) ---
    void playForce(std::shared_ptr<KRVNMediaItem> item, bool force, std::shared_ptr<KRVNPlaybackOptions> andOptions);
    void playSendMetadata(std::shared_ptr<KRVNMediaItem> item, bool sendMetadata,
                          std::shared_ptr<KRVNPlaybackOptions> andOptions);
    void play(std::shared_ptr<KRVNMediaItem> item, std::shared_ptr<KRVNPlaybackOptions> andOptions);
    void _play(std::shared_ptr<KRVNMediaItem> item, int withFlags, std::shared_ptr<KRVNPlaybackOptions> andOptions);
    void togglePause();
    void seek(double seconds);
    void stop();
    void stopWithLogo();
    void resetRenderer();
    std::shared_ptr<KRVNMediaItem> logoMediaItem() const { return nullptr; }
    std::shared_ptr<KRVNMediaItem> movieLogoMediaItem() const { return nullptr; }

    // --- Background playlists ---
    void haltPlaybackInBackgroundMode();
    void restoreHaltedPlayback();
    void storePlaybackInfoForMediaRenderer(const Renderer& renderer);
    std::shared_ptr<KRVNMediaPlayList> storedPlaylistForMediaRenderer(const Renderer& renderer);
    void clearPlaybackInfoForRenderer(const Renderer& renderer);

    // --- Plain properties ---
    int32_t autoplay() const;
    void setAutoplay(int32_t value);
    std::string lastRequestedURI() const;
    void setLastRequestedURI(std::string value);
    std::shared_ptr<KRVNMediaItem> lastRequestedMediaItem() const;
    void setLastRequestedMediaItem(std::shared_ptr<KRVNMediaItem> value);
    std::shared_ptr<KRVNMediaPlayList> currentMediaPlaylist() const;
    void setCurrentMediaPlaylist(std::shared_ptr<KRVNMediaPlayList> value);

    // --- The maker's answer to the report of a found renderer (addDeviceSDK) ---
    // Its name/value pairs: "proxy" and "useRenderingControl" ("true" or not), "containers"
    // (a comma-separated list), and every pair whose value is "codec" names a codec by its
    // server string. Absent flags stay none; the last pair of a name counts. A caller acts on
    // it only when the reply came over a verified channel.
    struct DeviceReport {
        std::optional<bool> proxy;
        std::optional<bool> useRenderingControl;
        std::vector<std::string> containers;
        std::vector<const KRVNCodec*> codecs;
    };
    static DeviceReport readDeviceReportPairs(const std::vector<KRVNPair>& pairs);

    // LAN-address changes: the UPnP renderers are dropped and searched for again.
    void didReceiveNotification(const platform::Notification& notification) override;

private:
    KRVNMediaControllerWrapper(KRVNMediaController* mediaController, platform::UserDefaults& defaults,
                               KRVNUPnPServiceWrapper* serviceWrapper);
    bool _setCurrentDeviceIndex(int64_t index, bool silentInit);
    // Selects the device at that index (within the list) whatever is current.
    bool selectLocked(int64_t index, bool silentInit);
    void _unsetCurrentDevice();
    void setLastSelectedDeviceUUID(const std::optional<std::string>& uuid);
    void listChanged();
    // The selection is a device, not a place in the list: the current device is the one
    // selected (or a later record of it, with its uuid), wherever the list's insertions and
    // withdrawals move it. Makes the device current and refreshes the copies read without
    // the lock; null deselects.
    void setCurrent(const Device& device);
    // Whether the entry is the current device: the same record, or one with its uuid.
    bool isCurrentLocked(const Device& entry) const;
    // Where the current device stands in the list now (-1: none), kept in currentDeviceIndex_.
    void refreshCurrentIndexLocked();
    void setCurrentRenderer(Renderer renderer);
    // Whether a new device may join the devices of its host (logs the first refusal of a run).
    bool hasRoomOnHostLocked(const Device& device, const std::string& uuid);
    // Makes (and keeps) a renderer for the device; null when none can be made, with
    // unknownToUPnP set when the UPnP side no longer knows a UPnP television.
    Renderer makeRendererLocked(const Device& device, bool& unknownToUPnP);
    // Whether the offered device, with the uuid of the listed one but at another address,
    // is held back as that television's stand-by (it takes the entry once the listed one
    // is withdrawn).
    bool standsByLocked(const Device& listed, const Device& offered);
    // The renderers of a television that moved end: the current one for the renderer its
    // record at the new address gets, keeping what it had in play for that one (played once
    // it is set up) and reporting no stop.
    void handOverLocked(const std::string& uuid);
    void removeDeviceLocked(int64_t index, const Device& device);
    // Points the address at a listed device that has it, or forgets it when none is left.
    void refreshHostLocked(const std::string& host);
    KRVNUPnPServiceWrapper& serviceWrapper();
    static std::string friendlyNameOf(const Device& device);
    static std::string hostOf(const Device& device);
    static std::string uuidOf(const Device& device);

    KRVNMediaController* mediaController_;
    platform::UserDefaults& defaults_;
    KRVNUPnPServiceWrapper* serviceWrapper_;
    RendererFactory factory_;

    mutable std::recursive_mutex lock_; // the lock on the device list
    KRVNRendererDeviceList devicesList_;
    std::vector<Renderer> mediaRenderersList_;
    std::vector<Renderer> deadMediaRenderers_;
    std::map<std::string, Device> renderersByHosts_;
    // By uuid: the latest device offered with a listed uuid at another address; at most
    // kMaxDevices.
    std::map<std::string, Device> standbys_;
    // By uuid: listed devices that moved, waiting for their record from the new address (the
    // number names the wait, so that the end of an earlier one leaves a later one alone).
    std::map<std::string, uint64_t> moving_;
    uint64_t moves_ = 0;
    bool listFull_ = false; // a device was refused since the list last had room
    std::set<std::string> hostsFull_; // hosts whose share was refused since they last had room
    std::optional<std::string> lastSelectedDeviceUUID_;
    Device currentDevice_;                         // the selection itself
    std::atomic<int64_t> currentDeviceIndex_{-1}; // its place in the list, derived from it
    Renderer currentMediaRenderer_;

    // Read from any thread without the list lock (the action layer asks them while the
    // control point holds its own lock): copies kept current under the list lock.
    mutable std::mutex currentMutex_;
    Device currentDeviceCopy_;
    Renderer currentRendererCopy_;

    // Filled before the lock is taken; guarded by a small lock of its own.
    std::mutex unsupportedMutex_;
    std::optional<std::vector<Device>> unsupportedDevices_;
    bool unsupportedFull_ = false;

    mutable std::mutex propertiesMutex_;
    std::string lastRequestedURI_;
    std::shared_ptr<KRVNMediaItem> lastRequestedMediaItem_;
    int32_t autoplay_ = 2;
    std::shared_ptr<KRVNMediaPlayList> currentMediaPlaylist_;
    std::map<std::string, std::shared_ptr<KRVNMediaPlayList>> storedPlaylists_;

    platform::Observable<int64_t> devicesListCount_{0};
};
