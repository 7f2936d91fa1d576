/*
 * Declares the static entry points through which a host starts and steers the device layer. One of
 * the start calls comes first and supplies the delegate and features that later calls rely on; a
 * further start only logs a warning.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class FeatureProtocol;
class KorvaneTVDelegate;

// The device layer's public face: start, status and service operations, each forwarded
// to the process's KorvaneTVPrivate.
class KorvaneTV {
public:
    // The delegate is kept as a raw pointer and called on status changes, so it must outlive its
    // use by the layer.
    static void startWithDelegate(KorvaneTVDelegate* delegate, std::shared_ptr<FeatureProtocol> features);
    static void startWithDocumentRoot(const std::string& documentRoot, KorvaneTVDelegate* delegate,
                                      std::shared_ptr<FeatureProtocol> features);
    static void startWithDelegateAndAppName(KorvaneTVDelegate* delegate, const std::string& andAppName,
                                            std::shared_ptr<FeatureProtocol> features);
    static void startWithDelegateChromecastAppID(KorvaneTVDelegate* delegate, const std::string& chromecastAppID,
                                                 std::shared_ptr<FeatureProtocol> features);
    static void startWithDelegateRokuChannelID(KorvaneTVDelegate* delegate, const std::string& rokuChannelID,
                                               std::shared_ptr<FeatureProtocol> features);

    // The local HTTP server's URL; none before the services start.
    static std::optional<std::string> HttpServerURL();
    // 8 while the services are being started, 9 once that has returned, 7 while Wi-Fi is
    // unavailable.
    static int32_t status();
    static KorvaneTVDelegate* delegate();
    static std::shared_ptr<FeatureProtocol> features();
    static std::string SDKVersion();
    static void reloadDevices();
    static void loadDevices();
    // Returns at once; the server check and the new search run later.
    static void refreshServices();
    static void enterBackground();
    static void setExtension(bool extension);
    static void setPreferredDeviceUUID(const std::string& uuid);
    static void connectToOONSession(const std::string& sessionID);
};
