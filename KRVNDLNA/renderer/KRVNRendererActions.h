#pragma once

#include <memory>
#include <string>

class KRVNRendererActionTask;
class PLT_DeviceData;

// The UPnP AV actions a media renderer sends for its tasks, each on behalf of the task
// that waits for the answer. The answer reaches the task later, on a thread of the UPnP
// runtime (through its result hooks or its error handlers). Every operation answers
// whether the action was handed over: an action that was not brings no answer at all.
//
// KRVNMediaControllerActions sends them through the UPnP action layer; tests script
// the answers with an object of their own.
class KRVNRendererActions {
public:
    using Device = std::shared_ptr<PLT_DeviceData>;
    using Task = std::shared_ptr<KRVNRendererActionTask>;

    virtual ~KRVNRendererActions() = default;

    virtual bool SetAVTransportURI(const Device& device, const Task& task, const std::string& uri,
                                   const std::string& metadata) = 0;
    virtual bool Play(const Device& device, const Task& task) = 0;
    virtual bool Stop(const Device& device, const Task& task) = 0;
    virtual bool Pause(const Device& device, const Task& task) = 0;
    virtual bool Seek(const Device& device, const Task& task, float position) = 0;
    virtual bool GetTransportInfo(const Device& device, const Task& task) = 0;
    virtual bool GetPositionInfo(const Device& device, const Task& task) = 0;
    virtual bool GetMediaInfo(const Device& device, const Task& task) = 0;
    virtual bool SetVolume(const Device& device, const Task& task, float volume) = 0;
    virtual bool SetMute(const Device& device, const Task& task, bool mute) = 0;
    virtual bool GetVolume(const Device& device, const Task& task) = 0;
    virtual bool GetMute(const Device& device, const Task& task) = 0;
    virtual bool GetProtocolInfo(const Device& device, const Task& task) = 0;
};
