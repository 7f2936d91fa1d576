/*
 * Declares a set of overrides over KRVNRendererServices and no fields, so an instance holds
 * nothing between calls and relies on the facade's singletons and drivers at the moment of each
 * call.
 */
#pragma once

#include "KRVNDLNA/renderer/KRVNRendererServices.h"

// The facade's answers to the renderer control: the transport state goes to the
// devices-and-media singleton, transport status and failures to the host's delegate, and
// proxy and driver requests to the installed drivers.
class KRVNFacadeRendererServices : public KRVNRendererServices {
public:
    void copyState(int32_t transportState) override;
    // False when no host delegate is set, as for the two calls below.
    bool updateTransportStatus(int32_t transportStatus) override;
    bool playbackFailedWithError(int32_t code) override;
    bool playbackStartsAfresh() override;
    void closeAllConnectionsFromHost(const std::string& host) override;
    void chromecastStop() override;
    void rokuStopMediaOnDevice(const Device& device) override;
    bool rokuPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice) override;
    void lgStopMediaOnDevice(const Device& device) override;
    bool lgPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice) override;
    void samsungStopMediaOnDevice(const Device& device) override;
    // True as soon as the request is handed over, as with lgPlayMedia(); it does not report what
    // the television did.
    bool samsungPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice) override;
    void oonStopMediaOnDevice(const Device& device) override;
    // Does nothing unless the LG switch is on and the device is the LG receiver's own type.
    void lgInitStarted(const Device& device) override;
    bool fireTVPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice) override;
    bool oonPlayMedia(const std::string& url, const std::string& contentType, const Device& onDevice) override;

    // Empty when no server exists or it has no address yet.
    std::optional<std::string> httpServerURL() const override;
    std::shared_ptr<FeatureProtocol> features() const override;
    bool doesSupportCMAF(const Device& device) const override;
    // Empty when an existing proxy makes no context or has no address; without a proxy or an item
    // the base class decides.
    std::optional<ProxiedItem> createProxyContextForMediaItem(const std::shared_ptr<KRVNMediaItem>& item,
                                                              const Device& requestingRendererDevice) override;
    void closeAllProxyConnections() override;
    // A Cast device plays through the Cast controller.
    bool chromecastPlayOnDevice(const Device& device, const std::string& url, const std::string& title,
                                const std::shared_ptr<KRVNPlaybackOptions>& withOptions) override;
};
