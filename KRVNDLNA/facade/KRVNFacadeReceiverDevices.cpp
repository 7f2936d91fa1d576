/*
 * Wraps renderer devices in the receiver face that fits their class, and connects the receiver
 * registry to the default controller wrapper. To find the current device, the registry's callback
 * goes from the wrapper to its current media renderer and on to that renderer's device, which is
 * then wrapped. Selecting a device is posted to the receiver main thread instead of being done in
 * the callback. A new face is made on each call, so two faces of one device are different objects.
 */
#include "KRVNDLNA/facade/KRVNFacadeReceiverDevices.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVReceiverDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverMainThread.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVReceiverFace.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSDevice.h"
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGReceiverFace.h"
#include "KRVNDLNA/receivers/samsung-lg/SAMSUNGWSDevice.h"
#include "KRVNDLNA/server/WSReceiverRegistry.h"
#include "KRVNDLNA/upnp/KRVNControlledRenderer.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNModel/KRVNRendererDevice.h"

namespace {

// A device that no receiver application drives: its kind still steers the routing.
class PlainReceiverDevice : public WSReceiverDevice {
public:
    // The device must not be null, as each method but family() dereferences it; receiverDevice()
    // turns null away first. The shared reference keeps the device alive as long as its face.
    explicit PlainReceiverDevice(std::shared_ptr<KRVNRendererDevice> device) : device_(std::move(device)) {}
    Family family() const override { return Family::Other; }
    // A missing uuid becomes an empty text, so callers cannot tell the two apart.
    std::string uuid() const override { return device_->uuid().value_or(""); }
    std::string host() const override { return device_->host().value_or(""); }
    KRVNMediaRendererType mrType() const override { return device_->mrType(); }
    bool isActive() const override { return device_->isActive(); }

private:
    std::shared_ptr<KRVNRendererDevice> device_;
};

} // namespace

std::shared_ptr<WSReceiverDevice> KRVNFacadeReceiverDevices::receiverDevice(
    const std::shared_ptr<KRVNRendererDevice>& device)
{
    if (!device) {
        return nullptr;
    }
    if (auto fireTV = std::dynamic_pointer_cast<FireTVDevice>(device)) {
        return std::make_shared<FireTVReceiverDevice>(fireTV);
    }
    if (auto samsung = std::dynamic_pointer_cast<SAMSUNGWSDevice>(device)) {
        return std::make_shared<SAMSUNGReceiverFace>(samsung);
    }
    if (auto lg = std::dynamic_pointer_cast<LGTVWSDevice>(device)) {
        return std::make_shared<LGTVReceiverFace>(lg);
    }
    // Has to come last: it accepts any device, so placed earlier it would hide the specific faces.
    return std::make_shared<PlainReceiverDevice>(device);
}

void KRVNFacadeReceiverDevices::install()
{
    const auto& registry = WSReceiverRegistry::onlyInstance();
    registry->setCurrentDeviceSource([]() -> std::shared_ptr<WSReceiverDevice> {
        // Looked up at each request, so a change of renderer shows at once; a missing wrapper,
        // renderer or device ends as null.
        const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper();
        const auto renderer = wrapper ? wrapper->currentMediaRenderer() : nullptr;
        return receiverDevice(renderer ? renderer->rendererDevice() : nullptr);
    });
    registry->setDeviceSelector([](const std::string& uuid, bool silentInit) {
        // The uuid is captured by copy, because the caller's text may be gone when the task runs.
        // The wrapper is looked up only then, and without one the selection is dropped.
        ReceiverMainThread::post([uuid, silentInit] {
            if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) {
                wrapper->setCurrentDeviceWithUUID(uuid, silentInit);
            }
        });
    });
}
