#pragma once

#include "KRVNDLNA/upnp/UPnPResult.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PLT_DeviceData;
class PLT_Service;
class PLT_StateVariable;

// Decoded answer of GetTransportInfo: the argument texts as received.
struct PLT_TransportInfo {
    std::string cur_transport_state;  // "CurrentTransportState"
    std::string cur_transport_status; // "CurrentTransportStatus"
    std::string cur_speed;            // "CurrentSpeed"
};

// Decoded answer of GetPositionInfo; times in whole seconds.
struct PLT_PositionInfo {
    uint32_t track = 0;
    int64_t track_duration = 0;
    std::string track_metadata;
    std::string track_uri;
    int64_t rel_time = 0; // 0 for "NOT_IMPLEMENTED", -1 for another unreadable time
    int64_t abs_time = 0;
    int32_t rel_count = 0;
    int32_t abs_count = 0;
};

// Decoded answer of GetMediaInfo; the duration in whole seconds.
struct PLT_MediaInfo {
    uint32_t num_tracks = 0;
    int64_t media_duration = 0;
    std::string cur_uri;
    std::string cur_metadata;
    std::string next_uri;
    std::string next_metadata;
    std::string play_medium;
    std::string rec_medium;
    std::string write_status;
};

// What the media controller tells its owner: devices it accepted or lost, events of
// subscribed services, and the result of every action it sent. Every result slot gets the
// result code (0 success, -1 failure), the device (empty when it has left the controller's
// list meanwhile), the decoded record where the action has one (null on failure) and the
// caller's opaque user data. The base class does nothing.
class PLT_MediaControllerDelegate {
public:
    using Device = std::shared_ptr<PLT_DeviceData>;
    using Strings = std::vector<std::string>;

    virtual ~PLT_MediaControllerDelegate() = default;

    // A device was accepted; the answer decides whether its services are subscribed.
    virtual bool OnMRAdded(Device device)
    {
        (void)device;
        return true;
    }
    virtual void OnMRRemoved(Device device) { (void)device; }
    virtual void OnMRStateVariablesChanged(std::shared_ptr<PLT_Service> service,
                                           const std::vector<PLT_StateVariable*>& variables)
    {
        (void)service;
        (void)variables;
    }

    // AVTransport
    virtual void OnGetCurrentTransportActionsResult(NPT_Result, Device, const Strings*, void*) {}
    virtual void OnGetMediaInfoResult(NPT_Result, Device, const PLT_MediaInfo*, void*) {}
    virtual void OnGetPositionInfoResult(NPT_Result, Device, const PLT_PositionInfo*, void*) {}
    virtual void OnGetTransportInfoResult(NPT_Result, Device, const PLT_TransportInfo*, void*) {}
    virtual void OnPauseResult(NPT_Result, Device, void*) {}
    virtual void OnPlayResult(NPT_Result, Device, void*) {}
    virtual void OnSeekResult(NPT_Result, Device, void*) {}
    virtual void OnSetAVTransportURIResult(NPT_Result, Device, void*) {}
    virtual void OnStopResult(NPT_Result, Device, void*) {}
    // ConnectionManager: sources and sinks.
    virtual void OnGetProtocolInfoResult(NPT_Result, Device, const Strings*, const Strings*, void*) {}
    // RenderingControl
    virtual void OnSetMuteResult(NPT_Result, Device, void*) {}
    virtual void OnGetMuteResult(NPT_Result, Device, const std::string& channel, bool mute, void*)
    {
        (void)channel;
        (void)mute;
    }
    virtual void OnSetVolumeResult(NPT_Result, Device, void*) {}
    virtual void OnGetVolumeResult(NPT_Result, Device, const std::string& channel, uint32_t volume, void*)
    {
        (void)channel;
        (void)volume;
    }
};
