/*
 * Keeps the list of renderers the control point has found, turns calls on them into UPnP actions
 * and turns the answers into delegate calls. Device notices add and remove list entries, and a new
 * renderer that the delegate accepts gets its services subscribed to. The action methods share
 * Invoke(), which fills in and sends the action; the answer comes later to OnActionResponse(),
 * which identifies action and device and leaves the decoding to DispatchResult(). The list is
 * guarded by listMutex_, which is released before the delegate is called, so the delegate can look
 * up renderers from its callbacks.
 */
#include "KRVNDLNA/upnp/PLT_MediaController.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/upnp/PLT_Action.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/PLT_Service.h"
#include "KRVNDLNA/upnp/UPnPText.h"
#include "KRVNModel/MediaItems/PLT_Didl.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace {

// Compared as a prefix, so the version number at the end of a device type makes no difference.
constexpr const char* kMediaRendererType = "urn:schemas-upnp-org:device:MediaRenderer";
// Device types taken without looking at their services, in the order they are tested.
constexpr const char* kServicelessTypes[] = {"urn:roku-com:device:player", "urn:dial-multiscreen-org:device:dial",
                                             "urn:dial-multiscreen-org:service:dial",
                                             "urn:schemas-upnp-org:device:tvdevice"};

// Also a prefix match, and case-sensitive: "urn:roku-com:device:player:1-0" counts,
// "urn:Roku-com:device:player" doesn't.
bool isServicelessType(const std::string& type)
{
    return std::any_of(std::begin(kServicelessTypes), std::end(kServicelessTypes),
                       [&](const char* prefix) { return type.starts_with(prefix); });
}

// The actions whose answers are dispatched, in the order their names are compared.
enum ActionIndex {
    // DispatchResult() switches on these values, which are also the offsets into kActionNames, so
    // the two lists must be changed together.
    kGetCurrentTransportActions,
    kGetMediaInfo,
    kGetPositionInfo,
    kGetTransportInfo,
    kPause,
    kPlay,
    kSeek,
    kSetAVTransportURI,
    kStop,
    kGetProtocolInfo,
    kSetMute,
    kGetMute,
    kSetVolume,
    kGetVolume,
};
// OnActionResponse() uses the offset of the matching name as the ActionIndex: "Pause" at offset 4
// is kPause. A name added or moved here alone would send answers to the wrong decoder.
constexpr const char* kActionNames[] = {"GetCurrentTransportActions",
                                        "GetMediaInfo",
                                        "GetPositionInfo",
                                        "GetTransportInfo",
                                        "Pause",
                                        "Play",
                                        "Seek",
                                        "SetAVTransportURI",
                                        "Stop",
                                        "GetProtocolInfo",
                                        "SetMute",
                                        "GetMute",
                                        "SetVolume",
                                        "GetVolume"};

// Reads the arguments of one answer; any missing or unreadable one fails the whole read.
class AnswerReader {
public:
    // Keeps a reference only, so the action must outlive the reader.
    explicit AnswerReader(const PLT_Action& action) : action_(action) {}
    bool ok() const { return ok_; }

    // A failure clears ok_, and nothing sets it again, so a decoder can read all its arguments in
    // a row and ask ok() once at the end.
    std::string text(const char* name)
    {
        std::string value;
        if (action_.GetArgumentValue(name, value) != NPT_SUCCESS) ok_ = false;
        return value;
    }
    // Parses into 64 bits first and then compares with the range of Int, so a number too large
    // fails instead of wrapping: 4294967296 read as uint32_t gives 0 and clears ok_. The range of
    // Int itself must fit int64_t. After an earlier failure the result is 0 even when this
    // argument is readable.
    template <class Int>
    Int integer(const char* name, bool allowSign)
    {
        const std::string value = text(name);
        int64_t number = 0;
        if (!ok_ || !UPnPText::parseLeadingInteger(value, number, allowSign) ||
            number < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
            number > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
            ok_ = false;
            return 0;
        }
        return static_cast<Int>(number);
    }
    // A position counter (signed 32-bit): a number past that range is held at its bound, as
    // renderers that count bytes there pass 2 GiB within the first hour of a stream; a
    // text that is no number fails the read.
    int32_t counter(const char* name)
    {
        // The text is checked by hand before it is parsed, because a failed parse alone wouldn't
        // tell "no number" from "number too long", and the two are treated differently.
        const std::string value = text(name);
        if (!ok_) return 0;
        size_t at = value.find_first_not_of(" \t");
        if (at == std::string::npos) {
            ok_ = false;
            return 0;
        }
        // Remembered for the case below in which the parser gives no number and only the sign can
        // tell which bound applies.
        const bool negative = value[at] == '-';
        if (value[at] == '-' || value[at] == '+') ++at;
        // At least one digit must follow the optional sign: "-" and "abc" fail the read, while "12
        // bytes" passes this test on its leading digits.
        const size_t digitsEnd = value.find_first_not_of("0123456789", at);
        if (digitsEnd == at || at >= value.size()) {
            ok_ = false;
            return 0;
        }
        int64_t number = 0;
        // Digits are known to be there, so a failure is taken as a number beyond 64 bits and the
        // bound on its side is returned; ok_ stays set.
        if (!UPnPText::parseLeadingInteger(value, number, true)) {
            return negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
        }
        // 3000000000 becomes 2147483647, and -3000000000 becomes -2147483648.
        return static_cast<int32_t>(std::clamp<int64_t>(number, std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::max()));
    }
    // A time; an unreadable one gives `unreadable`, or fails the read when that is none.
    int64_t time(const char* name, std::optional<int64_t> unreadable, bool notImplementedIsZero)
    {
        // For a text that ParseTimeStamp() refuses, the caller's choices apply in this order: with
        // notImplementedIsZero, exactly "NOT_IMPLEMENTED" gives 0; then `unreadable` stands in,
        // such as -1 for RelTime; without it the read fails. A missing argument fails the read
        // whatever was chosen.
        const std::string value = text(name);
        if (!ok_) return 0;
        int64_t seconds = 0;
        if (PLT_Didl::ParseTimeStamp(value, seconds)) return seconds;
        if (notImplementedIsZero && value == "NOT_IMPLEMENTED") return 0;
        if (!unreadable) ok_ = false;
        return unreadable.value_or(0);
    }

private:
    const PLT_Action& action_;
    bool ok_ = true;
};

} // namespace

PLT_MediaController::PLT_MediaController(std::shared_ptr<PLT_CtrlPoint> ctrlPoint, PLT_MediaControllerDelegate* delegate)
    : ctrlPoint_(std::move(ctrlPoint)), delegate_(delegate)
{
    // The control point gets a bare pointer to this object, so the destructor has to take it back
    // before the members go.
    if (ctrlPoint_) ctrlPoint_->AddListener(this);
}

PLT_MediaController::~PLT_MediaController()
{
    if (ctrlPoint_) ctrlPoint_->RemoveListener(this);
}

void PLT_MediaController::SetDelegate(PLT_MediaControllerDelegate* delegate)
{
    // A callback already under way goes on with the pointer it loaded. Null turns the delegate
    // calls off, while the device list is still kept up to date.
    delegate_.store(delegate);
}

// NPT_FAILURE means the device wasn't taken: it is null, of another type, lacks ConnectionManager
// or RenderingControl, or its UUID is already listed. Once listed, the result is NPT_SUCCESS,
// whatever the delegate says.
NPT_Result PLT_MediaController::OnDeviceAdded(std::shared_ptr<PLT_DeviceData> device)
{
    if (!device) return NPT_FAILURE;
    const std::string type = device->GetType();
    std::shared_ptr<PLT_Service> avTransport;
    std::shared_ptr<PLT_Service> connectionManager;
    std::shared_ptr<PLT_Service> renderingControl;
    const bool serviceless = isServicelessType(type);
    if (!serviceless) {
        if (!type.starts_with(kMediaRendererType)) return NPT_FAILURE;
        // Renderers announcing a later version are driven with the version-1 actions.
        avTransport = device->FindServiceByType("urn:schemas-upnp-org:service:AVTransport:*");
        // AVTransport may be missing: the renderer is still listed, only without that
        // subscription. The two services below are required.
        if (avTransport) avTransport->ForceVersion(1);
        connectionManager = device->FindServiceByType("urn:schemas-upnp-org:service:ConnectionManager:*");
        renderingControl = device->FindServiceByType("urn:schemas-upnp-org:service:RenderingControl:*");
        if (!connectionManager || !renderingControl) return NPT_FAILURE;
        connectionManager->ForceVersion(1);
        renderingControl->ForceVersion(1);
    }
    {
        // Test and insertion happen under one lock, so two notices about the same UUID can't both
        // add an entry.
        std::lock_guard lock(listMutex_);
        const bool known = std::any_of(devices_.begin(), devices_.end(),
                                       [&](const Device& entry) { return entry->GetUUID() == device->GetUUID(); });
        if (known) return NPT_FAILURE;
        devices_.push_back(device);
    }
    if (PLT_MediaControllerDelegate* delegate = delegate_.load()) {
        // A false from OnMRAdded() leaves the device in the list but without subscriptions.
        // Serviceless types are never subscribed, as their three service pointers are null here.
        if (delegate->OnMRAdded(device) && !serviceless) {
            if (avTransport) ctrlPoint_->Subscribe(avTransport);
            ctrlPoint_->Subscribe(connectionManager);
            ctrlPoint_->Subscribe(renderingControl);
        }
    }
    return NPT_SUCCESS;
}

// The entry leaves the list before the delegate is told, so a lookup made from OnMRRemoved() no
// longer finds that record.
NPT_Result PLT_MediaController::OnDeviceRemoved(std::shared_ptr<PLT_DeviceData> device)
{
    if (!device) return NPT_FAILURE;
    const std::string type = device->GetType();
    if (!type.starts_with(kMediaRendererType) && !isServicelessType(type)) return NPT_FAILURE;
    {
        std::lock_guard lock(listMutex_);
        // The record that was added, not an older one of the same device: a notice about a
        // record replaced since (the device at its new address) leaves the new one alone.
        const auto found = std::find(devices_.begin(), devices_.end(), device);
        // Also the way out for a device that OnDeviceAdded() turned down, so the delegate hears
        // only of the removal of listed devices.
        if (found == devices_.end()) return NPT_FAILURE;
        devices_.erase(found);
    }
    if (PLT_MediaControllerDelegate* delegate = delegate_.load()) delegate->OnMRRemoved(device);
    return NPT_SUCCESS;
}

// Hands out a shared pointer, so the record stays valid for the caller even if the device is
// removed right after. On failure `device` keeps its old value.
NPT_Result PLT_MediaController::FindRenderer(const std::string& uuid, Device& device)
{
    std::lock_guard lock(listMutex_);
    for (const auto& entry : devices_) {
        if (entry->GetUUID() == uuid) {
            device = entry;
            return NPT_SUCCESS;
        }
    }
    return NPT_FAILURE;
}

std::vector<PLT_MediaController::Device> PLT_MediaController::GetRenderers()
{
    std::lock_guard lock(listMutex_);
    // Copied while the lock is held, so the caller can walk the result while devices come and go.
    return devices_;
}

NPT_Result PLT_MediaController::OnEventNotify(std::shared_ptr<PLT_Service> service,
                                              const std::vector<PLT_StateVariable*>& variables)
{
    const auto device = service ? service->GetDevice() : nullptr;
    // Serviceless devices are turned away here as well, since their types don't begin with the
    // renderer type.
    if (!device || !device->GetType().starts_with(kMediaRendererType)) return NPT_FAILURE;
    PLT_MediaControllerDelegate* delegate = delegate_.load();
    if (!delegate) return NPT_SUCCESS;
    Device known;
    // Looked up by UUID, not by record: an event of a record since replaced still passes while the
    // device is listed under its new one, and events of an unlisted device stop here.
    if (const NPT_Result result = FindRenderer(device->GetUUID(), known); result != NPT_SUCCESS) return result;
    delegate->OnMRStateVariablesChanged(service, variables);
    return NPT_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Actions

NPT_Result PLT_MediaController::Invoke(const Device& device, const char* serviceType, const char* name,
                                       const Arguments& arguments, const uint32_t* instanceId, void* userData)
{
    std::shared_ptr<PLT_Action> action;
    // The service is named by type, and the control point finds it on the device; a failure is
    // returned before anything is sent.
    if (const NPT_Result result = ctrlPoint_->CreateAction(device, serviceType, name, action); result != NPT_SUCCESS)
        return result;
    for (const auto& [key, value] : arguments) {
        // One refused argument gives up the whole action, so a renderer never gets it half filled.
        if (action->SetArgumentValue(key, value) != NPT_SUCCESS) return NPT_ERROR_INVALID_PARAMETERS;
    }
    // With an instance, the code of InvokeAction() is returned unchanged; without one, any failure
    // becomes NPT_ERROR_INVALID_PARAMETERS. Success means only that the action was handed over:
    // the renderer's answer arrives through OnActionResponse().
    if (instanceId) {
        if (const NPT_Result result = action->SetArgumentValue("InstanceID", std::to_string(*instanceId));
            result != NPT_SUCCESS)
            return result;
        return ctrlPoint_->InvokeAction(action, userData);
    }
    return ctrlPoint_->InvokeAction(action, userData) == NPT_SUCCESS ? NPT_SUCCESS : NPT_ERROR_INVALID_PARAMETERS;
}

NPT_Result PLT_MediaController::SetAVTransportURI(const Device& device, uint32_t instanceId, const std::string& uri,
                                                  const std::string& metadata, void* userData)
{
    return Invoke(device, kAVTransport, "SetAVTransportURI", {{"CurrentURI", uri}, {"CurrentURIMetaData", metadata}},
                  &instanceId, userData);
}

NPT_Result PLT_MediaController::Play(const Device& device, uint32_t instanceId, const std::string& speed, void* userData)
{
    return Invoke(device, kAVTransport, "Play", {{"Speed", speed}}, &instanceId, userData);
}

NPT_Result PLT_MediaController::Pause(const Device& device, uint32_t instanceId, void* userData)
{
    return Invoke(device, kAVTransport, "Pause", {}, &instanceId, userData);
}

NPT_Result PLT_MediaController::Stop(const Device& device, uint32_t instanceId, void* userData)
{
    return Invoke(device, kAVTransport, "Stop", {}, &instanceId, userData);
}

// The unit decides how the target is read: "REL_TIME" takes a time such as "0:01:30", "TRACK_NR" a
// track number. Neither text is checked here.
NPT_Result PLT_MediaController::Seek(const Device& device, uint32_t instanceId, const std::string& unit,
                                     const std::string& target, void* userData)
{
    return Invoke(device, kAVTransport, "Seek", {{"Unit", unit}, {"Target", target}}, &instanceId, userData);
}

NPT_Result PLT_MediaController::GetTransportInfo(const Device& device, uint32_t instanceId, void* userData)
{
    return Invoke(device, kAVTransport, "GetTransportInfo", {}, &instanceId, userData);
}

NPT_Result PLT_MediaController::GetPositionInfo(const Device& device, uint32_t instanceId, void* userData)
{
    return Invoke(device, kAVTransport, "GetPositionInfo", {}, &instanceId, userData);
}

NPT_Result PLT_MediaController::GetMediaInfo(const Device& device, uint32_t instanceId, void* userData)
{
    return Invoke(device, kAVTransport, "GetMediaInfo", {}, &instanceId, userData);
}

NPT_Result PLT_MediaController::GetCurrentTransportActions(const Device& device, uint32_t instanceId, void* userData)
{
    return Invoke(device, kAVTransport, "GetCurrentTransportActions", {}, &instanceId, userData);
}

// This action takes no InstanceID, hence the null, which also selects the other error mapping in
// Invoke().
NPT_Result PLT_MediaController::GetProtocolInfo(const Device& device, void* userData)
{
    return Invoke(device, kConnectionManager, "GetProtocolInfo", {}, nullptr, userData);
}

// The flag is sent as "1" or "0"; the decoder of GetMute accepts more spellings, since renderers
// answer in several.
NPT_Result PLT_MediaController::SetMute(const Device& device, uint32_t instanceId, const std::string& channel, bool mute,
                                        void* userData)
{
    return Invoke(device, kRenderingControl, "SetMute", {{"Channel", channel}, {"DesiredMute", mute ? "1" : "0"}},
                  &instanceId, userData);
}

NPT_Result PLT_MediaController::GetMute(const Device& device, uint32_t instanceId, const std::string& channel,
                                        void* userData)
{
    return Invoke(device, kRenderingControl, "GetMute", {{"Channel", channel}}, &instanceId, userData);
}

// The volume isn't clamped here. It counts in the renderer's own steps, which needn't run to 100,
// so the caller has to know the range.
NPT_Result PLT_MediaController::SetVolume(const Device& device, uint32_t instanceId, const std::string& channel,
                                          int volume, void* userData)
{
    return Invoke(device, kRenderingControl, "SetVolume",
                  {{"Channel", channel}, {"DesiredVolume", std::to_string(volume)}}, &instanceId, userData);
}

NPT_Result PLT_MediaController::GetVolume(const Device& device, uint32_t instanceId, const std::string& channel,
                                          void* userData)
{
    return Invoke(device, kRenderingControl, "GetVolume", {{"Channel", channel}}, &instanceId, userData);
}

// Splits at commas and trims each piece. An empty piece before a comma is kept, an empty last one
// is dropped: "Play,,Stop," gives "Play", "" and "Stop", and an empty text gives an empty list.
// The old content of `list` is discarded first.
NPT_Result PLT_MediaController::ParseCSV(const std::string& text, std::vector<std::string>& list)
{
    list.clear();
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string piece(UPnPText::trim(std::string_view(text).substr(start, comma == std::string::npos
                                                                                     ? std::string::npos
                                                                                     : comma - start)));
        if (comma == std::string::npos) {
            if (!piece.empty()) list.push_back(piece);
            break;
        }
        list.push_back(piece);
        // After a trailing comma this equals the text's length, which substr() still accepts,
        // giving the empty last piece that ends the loop.
        start = comma + 1;
    }
    return NPT_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Answers

NPT_Result PLT_MediaController::OnActionResponse(NPT_Result result, std::shared_ptr<PLT_Action> action, void* userData)
{
    // With no delegate there is nobody to tell, so the answer counts as handled, as does one to an
    // action not in kActionNames.
    if (!delegate_.load() || !action) return NPT_SUCCESS;
    const std::string name = action->GetActionDesc().GetName();
    const auto match = std::find_if(std::begin(kActionNames), std::end(kActionNames),
                                    [&](const char* candidate) { return UPnPText::iequals(name, candidate); });
    if (match == std::end(kActionNames)) return NPT_SUCCESS;

    Device device;
    const PLT_Service* service = action->GetActionDesc().GetService();
    const auto owner = service ? service->GetDevice() : nullptr;
    // An answer from a device no longer listed is still reported, but as a failure and with a null
    // device, so whoever waits on userData learns that the action has ended. Delegates must
    // therefore expect a null device.
    if (!owner || FindRenderer(owner->GetUUID(), device) != NPT_SUCCESS) {
        result = NPT_FAILURE;
        device.reset();
    }
    return DispatchResult(static_cast<int>(match - std::begin(kActionNames)), result, *action, device, userData);
}

NPT_Result PLT_MediaController::DispatchResult(int index, NPT_Result result, PLT_Action& action, const Device& device,
                                               void* userData)
{
    // Loaded again, since SetDelegate() may have cleared it after OnActionResponse() looked; the
    // rest of this call keeps to this one pointer.
    PLT_MediaControllerDelegate* delegate = delegate_.load();
    if (!delegate) return NPT_SUCCESS;
    AnswerReader read(action);
    // A decoder succeeds only for a successful exchange without UPnP error whose
    // arguments are all present and readable.
    const bool answered = result == NPT_SUCCESS && action.GetErrorCode() == 0;
    // To be called after the arguments are read, as it looks at the reader's state at that moment.
    // It knows only success and NPT_FAILURE, so the exact error code of `result` doesn't reach the
    // delegate for the Get actions.
    auto outcome = [&] { return answered && read.ok() ? NPT_SUCCESS : NPT_FAILURE; };

    switch (index) {
    // Actions without values to decode hand on `result` itself instead of outcome(), and return
    // NPT_SUCCESS whatever it was.
    case kPause: delegate->OnPauseResult(result, device, userData); return NPT_SUCCESS;
    case kPlay: delegate->OnPlayResult(result, device, userData); return NPT_SUCCESS;
    case kSeek: delegate->OnSeekResult(result, device, userData); return NPT_SUCCESS;
    case kSetAVTransportURI: delegate->OnSetAVTransportURIResult(result, device, userData); return NPT_SUCCESS;
    case kStop: delegate->OnStopResult(result, device, userData); return NPT_SUCCESS;
    case kSetMute: delegate->OnSetMuteResult(result, device, userData); return NPT_SUCCESS;
    case kSetVolume: delegate->OnSetVolumeResult(result, device, userData); return NPT_SUCCESS;

    case kGetTransportInfo: {
        // Lives only for this call, so the delegate must copy what it wants to keep. On failure it
        // gets null rather than a partly filled struct; the other Get decoders handle their
        // structs and lists alike.
        PLT_TransportInfo info;
        if (answered) {
            info.cur_transport_state = read.text("CurrentTransportState");
            info.cur_transport_status = read.text("CurrentTransportStatus");
            info.cur_speed = read.text("CurrentSpeed");
        }
        const NPT_Result code = outcome();
        delegate->OnGetTransportInfoResult(code, device, code == NPT_SUCCESS ? &info : nullptr, userData);
        return code;
    }
    case kGetPositionInfo: {
        PLT_PositionInfo info;
        if (answered) {
            info.track = read.integer<uint32_t>("Track", false);
            // An unreadable duration counts as 0 and an unreadable position as -1, while a
            // position of "NOT_IMPLEMENTED" counts as 0, so one odd time doesn't cost the whole
            // answer. A missing argument still does.
            info.track_duration = read.time("TrackDuration", 0, false);
            info.track_metadata = read.text("TrackMetaData");
            info.track_uri = read.text("TrackURI");
            info.rel_time = read.time("RelTime", -1, true);
            info.abs_time = read.time("AbsTime", -1, true);
            info.rel_count = read.counter("RelCount");
            info.abs_count = read.counter("AbsCount");
        }
        const NPT_Result code = outcome();
        delegate->OnGetPositionInfoResult(code, device, code == NPT_SUCCESS ? &info : nullptr, userData);
        return code;
    }
    case kGetMediaInfo: {
        PLT_MediaInfo info;
        if (answered) {
            info.num_tracks = read.integer<uint32_t>("NrTracks", false);
            info.media_duration = read.time("MediaDuration", std::nullopt, false);
            info.cur_uri = read.text("CurrentURI");
            info.cur_metadata = read.text("CurrentURIMetaData");
            info.next_uri = read.text("NextURI");
            info.next_metadata = read.text("NextURIMetaData");
            info.play_medium = read.text("PlayMedium");
            info.rec_medium = read.text("RecordMedium");
            info.write_status = read.text("WriteStatus");
        }
        const NPT_Result code = outcome();
        delegate->OnGetMediaInfoResult(code, device, code == NPT_SUCCESS ? &info : nullptr, userData);
        return code;
    }
    case kGetCurrentTransportActions: {
        std::vector<std::string> actions;
        // An empty "Actions" is a valid answer and reaches the delegate as an empty list; a
        // missing one shows in outcome() and gives null.
        if (answered) ParseCSV(read.text("Actions"), actions);
        const NPT_Result code = outcome();
        delegate->OnGetCurrentTransportActionsResult(code, device, code == NPT_SUCCESS ? &actions : nullptr, userData);
        return code;
    }
    case kGetProtocolInfo: {
        std::vector<std::string> sources;
        std::vector<std::string> sinks;
        // Both lists stand or fall together: if either argument is missing, the delegate gets null
        // for both. An empty text is valid and gives an empty list.
        if (answered) {
            ParseCSV(read.text("Source"), sources);
            ParseCSV(read.text("Sink"), sinks);
        }
        const NPT_Result code = outcome();
        delegate->OnGetProtocolInfoResult(code, device, code == NPT_SUCCESS ? &sources : nullptr,
                                          code == NPT_SUCCESS ? &sinks : nullptr, userData);
        return code;
    }
    case kGetMute: {
        std::string channel;
        bool mute = false;
        if (answered) {
            // The channel is an argument of the request, read back from the action so the delegate
            // can tell which channel the value belongs to.
            channel = read.text("Channel");
            const std::string value = read.text("CurrentMute");
            // Any other text, such as "0" or "no", counts as not muted and doesn't fail the read.
            mute = value == "1" || UPnPText::iequals(value, "true") || UPnPText::iequals(value, "yes");
        }
        const NPT_Result code = outcome();
        if (code == NPT_SUCCESS) {
            delegate->OnGetMuteResult(code, device, channel, mute, userData);
        } else {
            delegate->OnGetMuteResult(code, device, "", false, userData);
        }
        return code;
    }
    case kGetVolume: {
        std::string channel;
        uint32_t volume = 0;
        if (answered) {
            channel = read.text("Channel");
            // Read without a sign and within 32 bits; anything else fails the answer, and the
            // delegate gets an empty channel and 0 along with the failure code.
            volume = read.integer<uint32_t>("CurrentVolume", false);
        }
        const NPT_Result code = outcome();
        if (code == NPT_SUCCESS) {
            delegate->OnGetVolumeResult(code, device, channel, volume, userData);
        } else {
            delegate->OnGetVolumeResult(code, device, "", 0, userData);
        }
        return code;
    }
    // Not reached through OnActionResponse(), as each offset in kActionNames has its case above.
    default: return NPT_SUCCESS;
    }
}
