#pragma once

#include "KRVNDLNA/upnp/PLT_CtrlPointListener.h"
#include "KRVNDLNA/upnp/PLT_MediaControllerDelegate.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PLT_CtrlPoint;

// The UPnP AV layer over a control point: keeps the devices accepted as playback targets
// (media renderers with ConnectionManager and RenderingControl, Roku players, DIAL
// devices and tvdevice devices), sends the AVTransport, ConnectionManager and
// RenderingControl actions, decodes their answers and hands devices, results and events
// to one delegate.
//
// Callbacks arrive on the control point's threads. The device list has a lock of its own,
// held only while the list is read or changed; the delegate is always called after it is
// released, so a delegate may call FindRenderer from a callback.
class PLT_MediaController : public PLT_CtrlPointListener {
public:
    using Device = std::shared_ptr<PLT_DeviceData>;

    static constexpr const char* kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
    static constexpr const char* kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";
    static constexpr const char* kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";

    // Registers the controller as a listener of the control point.
    PLT_MediaController(std::shared_ptr<PLT_CtrlPoint> ctrlPoint, PLT_MediaControllerDelegate* delegate = nullptr);
    // Unregisters it.
    ~PLT_MediaController() override;
    PLT_MediaController(const PLT_MediaController&) = delete;
    PLT_MediaController& operator=(const PLT_MediaController&) = delete;

    // PLT_CtrlPointListener
    NPT_Result OnDeviceAdded(std::shared_ptr<PLT_DeviceData> device) override;
    NPT_Result OnDeviceRemoved(std::shared_ptr<PLT_DeviceData> device) override;
    NPT_Result OnActionResponse(NPT_Result result, std::shared_ptr<PLT_Action> action, void* userData) override;
    NPT_Result OnEventNotify(std::shared_ptr<PLT_Service> service,
                             const std::vector<PLT_StateVariable*>& variables) override;

    virtual void SetDelegate(PLT_MediaControllerDelegate* delegate);
    // 0 and the device when an accepted device has that uuid, else -1.
    virtual NPT_Result FindRenderer(const std::string& uuid, Device& device);
    // The accepted devices, in order of acceptance.
    std::vector<Device> GetRenderers();

    // Actions. Each returns 0 once the request is handed to the control point; the answer
    // reaches the delegate later with the user data. A device whose description lacks the
    // service or action gets the control point's failure code; a refused argument -20000.
    NPT_Result SetAVTransportURI(const Device& device, uint32_t instanceId, const std::string& uri,
                                 const std::string& metadata, void* userData);
    NPT_Result Play(const Device& device, uint32_t instanceId, const std::string& speed, void* userData);
    NPT_Result Pause(const Device& device, uint32_t instanceId, void* userData);
    NPT_Result Stop(const Device& device, uint32_t instanceId, void* userData);
    NPT_Result Seek(const Device& device, uint32_t instanceId, const std::string& unit, const std::string& target,
                    void* userData);
    NPT_Result GetTransportInfo(const Device& device, uint32_t instanceId, void* userData);
    NPT_Result GetPositionInfo(const Device& device, uint32_t instanceId, void* userData);
    NPT_Result GetMediaInfo(const Device& device, uint32_t instanceId, void* userData);
    NPT_Result GetCurrentTransportActions(const Device& device, uint32_t instanceId, void* userData);
    NPT_Result GetProtocolInfo(const Device& device, void* userData);
    NPT_Result SetMute(const Device& device, uint32_t instanceId, const std::string& channel, bool mute,
                       void* userData);
    NPT_Result GetMute(const Device& device, uint32_t instanceId, const std::string& channel, void* userData);
    NPT_Result SetVolume(const Device& device, uint32_t instanceId, const std::string& channel, int volume,
                         void* userData);
    NPT_Result GetVolume(const Device& device, uint32_t instanceId, const std::string& channel, void* userData);

    // Splits at every comma and trims spaces from each piece; inner empty pieces stay, an
    // empty last piece is dropped.
    static NPT_Result ParseCSV(const std::string& text, std::vector<std::string>& list);

protected:
    std::shared_ptr<PLT_CtrlPoint> GetCtrlPoint() const { return ctrlPoint_; }
    PLT_MediaControllerDelegate* GetDelegate() const { return delegate_.load(); }

private:
    using Arguments = std::vector<std::pair<std::string, std::string>>;
    NPT_Result Invoke(const Device& device, const char* serviceType, const char* name, const Arguments& arguments,
                      const uint32_t* instanceId, void* userData);
    NPT_Result DispatchResult(int index, NPT_Result result, PLT_Action& action, const Device& device, void* userData);

    std::shared_ptr<PLT_CtrlPoint> ctrlPoint_;
    std::atomic<PLT_MediaControllerDelegate*> delegate_;
    std::mutex listMutex_;
    std::vector<Device> devices_;
};
