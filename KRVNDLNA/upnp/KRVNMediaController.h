#pragma once

#include "KRVNDLNA/upnp/PLT_MediaController.h"
#include "KRVNDLNA/upnp/PLT_MediaControllerDelegate.h"

#include "platform/SerialQueue.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class KRVNMediaControllerWrapper;
class KRVNRendererActionTask;
class KRVNRendererDevice;

// The one road by which the device layer speaks UPnP AV to a television. A renderer
// calls the action operations with the task that waits for the answer; the answer, a
// UPnP fault or a time-out reaches that task on a thread of the UPnP runtime, never a
// task that was released meanwhile.
//
// It is also the media controller's delegate: every accepted device becomes a
// KRVNRendererDevice, DLNA renderers and all departures go to the controller wrapper on
// the main loop (a device that left for the address that claimed its identity as a move),
// Roku players and DIAL devices to their registries on the UPnP thread.
class KRVNMediaController : public PLT_MediaController, public PLT_MediaControllerDelegate {
public:
    using Device = PLT_MediaController::Device;
    using Task = std::shared_ptr<KRVNRendererActionTask>;

    explicit KRVNMediaController(std::shared_ptr<PLT_CtrlPoint> ctrlPoint);
    ~KRVNMediaController() override;

    // The controller wrapper that receives the renderers (held weakly).
    void setControllerWrapper(std::weak_ptr<KRVNMediaControllerWrapper> wrapper);
    std::shared_ptr<KRVNMediaControllerWrapper> controllerWrapper() const;

    // Action operations (instance 0). Each answers true when the action was handed over;
    // an action that could not be sent brings no answer, so the caller must end its wait.
    bool SetAVTransportURI(const Device& device, const Task& task, const std::string& uri, const std::string& metadata);
    bool Play(const Device& device, const Task& task);
    bool Pause(const Device& device, const Task& task);
    bool Stop(const Device& device, const Task& task);
    // The position is sent as a relative time "HH:MM:SS" in whole seconds.
    bool Seek(const Device& device, const Task& task, float position);
    bool GetTransportInfo(const Device& device, const Task& task);
    bool GetPositionInfo(const Device& device, const Task& task);
    bool GetMediaInfo(const Device& device, const Task& task);
    NPT_Result GetCurrentTransportActions(const Device& device, const Task& task);
    bool GetProtocolInfo(const Device& device, const Task& task);
    bool GetMute(const Device& device, const Task& task);
    bool GetVolume(const Device& device, const Task& task);
    bool SetMute(const Device& device, const Task& task, bool mute);
    // The fraction (clamped to 0…1) of the TV's declared volume maximum; false, sending
    // nothing, when the TV declares no RenderingControl "Volume" with a usable maximum.
    bool SetVolume(const Device& device, const Task& task, float volume);

    // Device operations for the controller wrapper.
    Device GetDeviceData(const std::string& uuid);
    void RemoveDevice(const Device& device);
    void RemoveDeviceWithUUID(const std::string& uuid);
    void RemoveAllRendererDevices();
    // The queue on which the controller wrapper drops the UPnP renderers.
    platform::SerialQueue& queue() { return queue_; }

    // The text a position is sent as ("25:00:00" for 90,000 s: hours are not wrapped).
    static std::string SeekTarget(float position);
    // The value SetVolume sends for a fraction, a maximum and the "VolumeZeroFail" workaround.
    static int VolumeValue(float fraction, int64_t maximum, bool zeroFails);
    // The declared maximum of the device's RenderingControl "Volume"; none when the TV
    // declares no such variable or no positive maximum.
    static std::optional<int64_t> VolumeMaximum(const Device& device);
    // The device record of an accepted device.
    static std::shared_ptr<KRVNRendererDevice> MakeRendererDevice(const Device& device);

    // PLT_CtrlPointListener (answer filter).
    NPT_Result OnActionResponse(NPT_Result result, std::shared_ptr<PLT_Action> action, void* userData) override;

    // PLT_MediaControllerDelegate
    bool OnMRAdded(Device device) override;
    void OnMRRemoved(Device device) override;
    void OnMRStateVariablesChanged(std::shared_ptr<PLT_Service> service,
                                   const std::vector<PLT_StateVariable*>& variables) override;
    void OnSetAVTransportURIResult(NPT_Result result, Device device, void* userData) override;
    void OnPlayResult(NPT_Result result, Device device, void* userData) override;
    void OnGetPositionInfoResult(NPT_Result result, Device device, const PLT_PositionInfo* info,
                                 void* userData) override;
    void OnPauseResult(NPT_Result result, Device device, void* userData) override;
    void OnStopResult(NPT_Result result, Device device, void* userData) override;
    void OnSeekResult(NPT_Result result, Device device, void* userData) override;
    void OnGetTransportInfoResult(NPT_Result result, Device device, const PLT_TransportInfo* info,
                                  void* userData) override;
    void OnGetCurrentTransportActionsResult(NPT_Result result, Device device, const Strings* actions,
                                            void* userData) override;
    void OnGetMediaInfoResult(NPT_Result result, Device device, const PLT_MediaInfo* info, void* userData) override;
    void OnGetProtocolInfoResult(NPT_Result result, Device device, const Strings* sources, const Strings* sinks,
                                 void* userData) override;
    void OnSetMuteResult(NPT_Result result, Device device, void* userData) override;
    void OnGetMuteResult(NPT_Result result, Device device, const std::string& channel, bool mute,
                         void* userData) override;
    void OnSetVolumeResult(NPT_Result result, Device device, void* userData) override;
    void OnGetVolumeResult(NPT_Result result, Device device, const std::string& channel, uint32_t volume,
                           void* userData) override;

    // Answers still awaited for live tasks (tests).
    size_t pendingAnswerCount();

private:
    // Tasks travel with their actions as opaque tokens that are looked up on the way back;
    // a token is never a pointer, so an answer for a released task finds nothing.
    void* tokenFor(const Task& task);
    Task takeTask(void* userData);
    void forgetToken(void* userData);
    NPT_Result sent(NPT_Result result, void* token);

    std::shared_ptr<PLT_CtrlPoint> ctrlPoint_;
    mutable std::mutex wrapperMutex_;
    std::weak_ptr<KRVNMediaControllerWrapper> wrapper_;
    std::mutex tokensMutex_;
    std::unordered_map<uintptr_t, std::weak_ptr<KRVNRendererActionTask>> pending_;
    uintptr_t nextToken_ = 1;
    platform::SerialQueue queue_;
};
