#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class FeatureProtocol;
class KRVNMediaItem;
class KRVNPlaybackOptions;
class KRVNRendererDevice;

// What the renderer control asks of the parts of the device layer above it: the facade
// (its copy of the transport state and the application's delegate), the media proxy, and
// the drivers of the television families that are not driven over UPnP.
//
// The facade installs one object at start that forwards each question. Until then this
// base class answers in the plain way: the facade and the delegate hear nothing, no proxy
// connection is closed, and a stop meant for an absent driver is logged and counts as
// done, so the renderer's queue moves on. The playback task's questions are refused with
// a logged error: no server URL (the task fails), no proxy context (the task fails), no
// driver to hand a URL to (the task ends), every feature switch off.
class KRVNRendererServices {
public:
    using Device = std::shared_ptr<KRVNRendererDevice>;

    virtual ~KRVNRendererServices() = default;

    // The process's services (never null: the base class until one is installed).
    static std::shared_ptr<KRVNRendererServices> current();
    // Installs the services; null restores the base class.
    static void install(std::shared_ptr<KRVNRendererServices> services);

    // Facade: its transport state follows the renderer's (a KRVNRendererTransportState).
    virtual void copyState(int32_t transportState) { (void)transportState; }
    // The application's delegate; each answers false when the delegate does not take it.
    virtual bool updateTransportStatus(int32_t transportStatus)
    {
        (void)transportStatus;
        return false;
    }
    virtual bool playbackFailedWithError(int32_t code)
    {
        (void)code;
        return false;
    }
    // The television is to play a live stream of its own from its start (a new mirror
    // stream context): its positions count from its first request of it.
    virtual bool playbackStartsAfresh() { return false; }

    // Media proxy: closes every connection the host opened.
    virtual void closeAllConnectionsFromHost(const std::string& host) { (void)host; }

    // Drivers: stop whatever the television plays.
    virtual void chromecastStop();
    virtual void rokuStopMediaOnDevice(const Device& device);
    virtual void lgStopMediaOnDevice(const Device& device);
    virtual void samsungStopMediaOnDevice(const Device& device);
    virtual void oonStopMediaOnDevice(const Device& device);
    // A renderer starts on a television of the "LGDLNATV" family: the LG registry hears of it
    // when the device is the LG receiver's own and the LG road is on (nothing else).
    virtual void lgInitStarted(const Device& device) { (void)device; }
    // Forgets the URL a device family keeps of the playback; false when the device keeps none.
    virtual bool clearPlaybackURL(const Device& device)
    {
        (void)device;
        return false;
    }

    // True when the host application is the maker's renderer test application, which
    // stops every playback 10 s after it started.
    virtual bool isRendererTestHost() const { return false; }

    // --- What the playback task asks ---
    // The local HTTP server's URL ("http://<LAN address>:<port>"); none while there is
    // no server or it has no address (logged as an error).
    virtual std::optional<std::string> httpServerURL() const;
    // The host application's feature switches; null reads as every switch off.
    virtual std::shared_ptr<FeatureProtocol> features() const { return nullptr; }
    // Whether the device's receiver application takes the framed CMAF stream.
    virtual bool doesSupportCMAF(const Device& device) const
    {
        (void)device;
        return false;
    }

    // Media proxy: a context serving the item to the requesting television. The task
    // keeps `context` for as long as it plays the item and hands `proxyURL` to the TV.
    struct ProxiedItem {
        std::string proxyURL;
        std::shared_ptr<void> context;
    };
    // None when no proxy context could be made (logged as an error; the task fails).
    virtual std::optional<ProxiedItem> createProxyContextForMediaItem(const std::shared_ptr<KRVNMediaItem>& item,
                                                                      const Device& requestingRendererDevice);
    // Closes every connection of the media proxy (before a restart of the TV's fetch).
    virtual void closeAllProxyConnections();

    // Drivers: hand the URL to the television's own driver; false when no driver took it
    // (logged as an error).
    virtual bool chromecastPlayOnDevice(const Device& device, const std::string& url, const std::string& title,
                                        const std::shared_ptr<KRVNPlaybackOptions>& withOptions);
    virtual bool lgPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice);
    virtual bool fireTVPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice);
    virtual bool oonPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice);
    virtual bool rokuPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice);
    virtual bool samsungPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice);
};
