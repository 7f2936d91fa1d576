/*
 * Sends playback, volume and query actions to televisions and brings each answer back to the task
 * that asked for it. An action carries a token from tokenFor instead of a pointer;
 * OnActionResponse trades it back with takeTask, settles failures itself, and lets the base class
 * dispatch a success to one of the result callbacks, which inform the task. Devices found or lost
 * arrive through OnMRAdded and OnMRRemoved, and go to the wrapper on the main loop or to the
 * driver registries. The token map and the wrapper reference are shared between threads, each
 * under its own mutex.
 */
#include "KRVNDLNA/upnp/KRVNMediaController.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/upnp/KRVNControlledRenderer.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNRendererActionTask.h"
#include "KRVNDLNA/upnp/PLT_Action.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/PLT_Service.h"
#include "KRVNDLNA/upnp/PLT_StateVariable.h"
#include "KRVNDLNA/upnp/UPnPText.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererDeviceDescription.h"

#include "platform/MainLoop.h"

#include <cmath>
#include <cstdio>

namespace {

// Stored without the version at the end, because device types are compared by prefix.
constexpr const char* kRokuType = "urn:roku-com:device:player";
constexpr const char* kDialTypes[] = {"urn:dial-multiscreen-org:device:dial", "urn:dial-multiscreen-org:service:dial",
                                      "urn:schemas-upnp-org:device:tvdevice"};
// The asterisk stands in place of the service version, so a renderer is not tied to one version of
// the service.
constexpr const char* kRenderingControlAny = "urn:schemas-upnp-org:service:RenderingControl:*";
// Answers that time out carry this result (the UPnP runtime's time-out code).
constexpr size_t kTokenPruneThreshold = 256;

bool isDialType(const std::string& type)
{
    // A prefix match accepts every version: "urn:dial-multiscreen-org:device:dial:1" matches the
    // first entry.
    for (const char* prefix : kDialTypes) {
        if (type.starts_with(prefix)) return true;
    }
    return false;
}

bool isRendererType(const std::string& type)
{
    // A renderer is whatever the other two groups do not claim, so an unknown type passes here
    // too. OnMRAdded therefore also asks for an AVTransport service before it accepts one.
    return !type.starts_with(kRokuType) && !isDialType(type);
}

// Hands work to the main loop without waiting (on the calling thread when there is none).
void onMain(platform::MainLoop::Task task)
{
    // A posted task runs after the caller has returned, so it must own what it uses: callers
    // capture values, shared pointers and weak pointers, not references to their locals. Without a
    // main loop the task has finished by the time this returns.
    if (platform::MainLoop* loop = platform::MainLoop::main()) {
        loop->post(std::move(task));
    } else {
        task();
    }
}

// The task an answer is delivered to while the media controller dispatches it.
KRVNRendererActionTask* taskOf(void* userData)
{
    // Here the user data is the address of the Task local to OnActionResponse, not the token that
    // travelled with the action. The raw pointer is good only during the callback; null means that
    // the answer carries no task.
    if (!userData) return nullptr;
    return static_cast<KRVNMediaController::Task*>(userData)->get();
}

std::string unescapeXml(std::string text)
{
    // Text is decoded in one pass and what was written is not read again, so "&amp;lt;" becomes
    // "&lt;" and not "<".
    static const std::pair<const char*, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        bool replaced = false;
        if (text[at] == '&') {
            for (const auto& [entity, character] : kEntities) {
                if (text.compare(at, std::char_traits<char>::length(entity), entity) == 0) {
                    out.push_back(character);
                    at += std::char_traits<char>::length(entity);
                    replaced = true;
                    break;
                }
            }
        }
        // An ampersand that starts none of the five entities is copied like any other character,
        // so a plain "a=1&b=2" in an address survives, and so do numeric references.
        if (!replaced) out.push_back(text[at++]);
    }
    return out;
}

} // namespace

// The base class is initialised before the members, so it must get a copy of the pointer; the move
// into ctrlPoint_ comes after that.
KRVNMediaController::KRVNMediaController(std::shared_ptr<PLT_CtrlPoint> ctrlPoint)
    : PLT_MediaController(ctrlPoint), ctrlPoint_(std::move(ctrlPoint)), queue_("com.korvanetv.mediacontroller")
{
    SetDelegate(this);
}

KRVNMediaController::~KRVNMediaController()
{
    // No callback may reach this object once its own members are going away; removing the
    // listener waits for callbacks under way (they run with the control point's lock held).
    if (ctrlPoint_) ctrlPoint_->RemoveListener(this);
    SetDelegate(nullptr);
    queue_.stop();
}

void KRVNMediaController::setControllerWrapper(std::weak_ptr<KRVNMediaControllerWrapper> wrapper)
{
    std::lock_guard lock(wrapperMutex_);
    wrapper_ = std::move(wrapper);
}

std::shared_ptr<KRVNMediaControllerWrapper> KRVNMediaController::controllerWrapper() const
{
    std::lock_guard lock(wrapperMutex_);
    // Callers hold the returned pointer while they use the wrapper; it is null when none was set
    // or the wrapper is gone.
    return wrapper_.lock();
}

// ---------------------------------------------------------------------------------------
// Task tokens

void* KRVNMediaController::tokenFor(const Task& task)
{
    // No task means a null token, which takeTask and forgetToken treat as nothing to look up.
    if (!task) return nullptr;
    std::lock_guard lock(tokensMutex_);
    // The whole map is scanned only once it holds 256 entries or more. Entries of live tasks stay,
    // so this is a point for tidying up and not a limit on waiting answers.
    if (pending_.size() >= kTokenPruneThreshold) {
        // Answers that never came (a stopped control point) leave entries behind.
        std::erase_if(pending_, [](const auto& entry) { return entry.second.expired(); });
    }
    // Odd numbers: never the address of anything another caller might pass along.
    const uintptr_t token = (nextToken_++ << 1) | 1;
    pending_.emplace(token, task);
    return reinterpret_cast<void*>(token);
}

KRVNMediaController::Task KRVNMediaController::takeTask(void* userData)
{
    if (!userData) return nullptr;
    std::lock_guard lock(tokensMutex_);
    const auto found = pending_.find(reinterpret_cast<uintptr_t>(userData));
    if (found == pending_.end()) return nullptr;
    // The entry goes whether or not the task still lives, so a token works once: a second answer
    // with it finds nothing. The lock gives a strong reference, or null when the task was released
    // while it waited.
    Task task = found->second.lock();
    pending_.erase(found);
    return task;
}

void KRVNMediaController::forgetToken(void* userData)
{
    if (!userData) return;
    std::lock_guard lock(tokensMutex_);
    // Erasing a token that is already gone does nothing, so this may follow a takeTask for the
    // same token.
    pending_.erase(reinterpret_cast<uintptr_t>(userData));
}

NPT_Result KRVNMediaController::sent(NPT_Result result, void* token)
{
    // A request that never left brings no answer.
    if (result != NPT_SUCCESS) forgetToken(token);
    // The result is handed through unchanged, so the operations can wrap the sending call in this
    // one and compare what comes out.
    return result;
}

size_t KRVNMediaController::pendingAnswerCount()
{
    std::lock_guard lock(tokensMutex_);
    // Expired entries are dropped first, because the map alone would also count tasks that were
    // released without an answer.
    std::erase_if(pending_, [](const auto& entry) { return entry.second.expired(); });
    return pending_.size();
}

// ---------------------------------------------------------------------------------------
// Actions

bool KRVNMediaController::SetAVTransportURI(const Device& device, const Task& task, const std::string& uri,
                                            const std::string& metadata)
{
    KRVNLog(nullptr, "DLNA operation: SetAVTransportURI ({})", task ? task->description() : "(null)");
    // The token must be registered before the action is sent: the answer comes on another thread
    // and may arrive before the sending call returns. Registered later, it would find no task and
    // be lost. The other operations keep the same order.
    void* token = tokenFor(task);
    return sent(PLT_MediaController::SetAVTransportURI(device, 0, uri, metadata, token), token) == NPT_SUCCESS;
}

bool KRVNMediaController::Play(const Device& device, const Task& task)
{
    KRVNLog(nullptr, "DLNA operation: Play ({})", task ? task->description() : "(null)");
    void* token = tokenFor(task);
    // The "1" is the play speed, which is normal speed in UPnP AV.
    return sent(PLT_MediaController::Play(device, 0, "1", token), token) == NPT_SUCCESS;
}

bool KRVNMediaController::Pause(const Device& device, const Task& task)
{
    KRVNLog(nullptr, "DLNA operation: Pause ({})", task ? task->description() : "(null)");
    void* token = tokenFor(task);
    return sent(PLT_MediaController::Pause(device, 0, token), token) == NPT_SUCCESS;
}

bool KRVNMediaController::Stop(const Device& device, const Task& task)
{
    KRVNLog(nullptr, "DLNA operation: Stop ({})", task ? task->description() : "(null)");
    void* token = tokenFor(task);
    return sent(PLT_MediaController::Stop(device, 0, token), token) == NPT_SUCCESS;
}

// Turns a position into hours, minutes and seconds, dropping the fraction: 3725.9 becomes 3725,
// which gives 1 hour, 62 % 60 = 2 minutes and 5 seconds, so "01:02:05". Negative, infinite and NaN
// positions all give "00:00:00".
std::string KRVNMediaController::SeekTarget(float position)
{
    // Whole seconds; hours are written as they are, also at 24 hours and more.
    double seconds = std::isfinite(position) && position > 0 ? std::floor(static_cast<double>(position)) : 0.0;
    // A float can hold values far beyond int64_t, and converting one of those is undefined. The
    // cap keeps the conversion in range and the hours to nine digits, which fit the buffer easily.
    seconds = std::min(seconds, 1e12);
    const auto total = static_cast<int64_t>(seconds);
    char text[48];
    std::snprintf(text, sizeof text, "%.2lld:%.2d:%.2d", static_cast<long long>(total / 3600),
                  static_cast<int>(total / 60 % 60), static_cast<int>(total % 60));
    return text;
}

bool KRVNMediaController::Seek(const Device& device, const Task& task, float position)
{
    KRVNLog(nullptr, "DLNA operation: Seek ({})", task ? task->description() : "(null)");
    void* token = tokenFor(task);
    // REL_TIME makes the target a time within the current track, which is the form SeekTarget
    // writes.
    return sent(PLT_MediaController::Seek(device, 0, "REL_TIME", SeekTarget(position), token), token) == NPT_SUCCESS;
}

bool KRVNMediaController::GetTransportInfo(const Device& device, const Task& task)
{
    void* token = tokenFor(task);
    return sent(PLT_MediaController::GetTransportInfo(device, 0, token), token) == NPT_SUCCESS;
}

bool KRVNMediaController::GetPositionInfo(const Device& device, const Task& task)
{
    void* token = tokenFor(task);
    return sent(PLT_MediaController::GetPositionInfo(device, 0, token), token) == NPT_SUCCESS;
}

bool KRVNMediaController::GetMediaInfo(const Device& device, const Task& task)
{
    void* token = tokenFor(task);
    return sent(PLT_MediaController::GetMediaInfo(device, 0, token), token) == NPT_SUCCESS;
}

NPT_Result KRVNMediaController::GetCurrentTransportActions(const Device& device, const Task& task)
{
    void* token = tokenFor(task);
    // Unlike its neighbours this returns the result code itself, so a caller must compare it with
    // NPT_SUCCESS and not test it as a bool.
    return sent(PLT_MediaController::GetCurrentTransportActions(device, 0, token), token);
}

bool KRVNMediaController::GetProtocolInfo(const Device& device, const Task& task)
{
    KRVNLog(nullptr, "DLNA operation: GetProtocolInfo ({})", task ? task->description() : "(null)");
    void* token = tokenFor(task);
    return sent(PLT_MediaController::GetProtocolInfo(device, token), token) == NPT_SUCCESS;
}

bool KRVNMediaController::GetMute(const Device& device, const Task& task)
{
    void* token = tokenFor(task);
    return sent(PLT_MediaController::GetMute(device, 0, "Master", token), token) == NPT_SUCCESS;
}

bool KRVNMediaController::GetVolume(const Device& device, const Task& task)
{
    void* token = tokenFor(task);
    return sent(PLT_MediaController::GetVolume(device, 0, "Master", token), token) == NPT_SUCCESS;
}

bool KRVNMediaController::SetMute(const Device& device, const Task& task, bool mute)
{
    void* token = tokenFor(task);
    return sent(PLT_MediaController::SetMute(device, 0, "Master", mute, token), token) == NPT_SUCCESS;
}

std::optional<int64_t> KRVNMediaController::VolumeMaximum(const Device& device)
{
    // Each missing piece ends in no value: the device, the service, the variable, its range, or a
    // maximum above zero. OnGetVolumeResult divides by this number and relies on it being
    // positive.
    if (!device) return std::nullopt;
    const auto service = device->FindServiceByType(kRenderingControlAny);
    const PLT_StateVariable* volume = service ? service->FindStateVariable("Volume") : nullptr;
    if (!volume || !volume->GetAllowedValueRange() || volume->GetAllowedValueRange()->maximum <= 0)
        return std::nullopt;
    return volume->GetAllowedValueRange()->maximum;
}

int KRVNMediaController::VolumeValue(float fraction, int64_t maximum, bool zeroFails)
{
    // NaN has to be caught before the clamp, which would let it through to the rounding, where it
    // has no defined result.
    double clamped = std::isnan(fraction) ? 0.0 : std::clamp(static_cast<double>(fraction), 0.0, 1.0);
    // Halves away from zero.
    const auto value = static_cast<int>(std::lround(clamped * static_cast<double>(maximum)));
    // With the workaround on, the lowest value sent is 1. This covers small fractions as well as a
    // true zero: 0.004 of 100 rounds to 0 and is sent as 1.
    return value == 0 && zeroFails ? 1 : value;
}

bool KRVNMediaController::SetVolume(const Device& device, const Task& task, float volume)
{
    const auto maximum = VolumeMaximum(device);
    if (!maximum) {
        // No declared Volume with a usable maximum: the TV's volume cannot be set.
        return false;
    }
    // The workaround is read from the renderer behind the task. Without a task or a renderer it
    // counts as off, and a zero is sent as zero.
    const auto renderer = task ? task->mediaRenderer() : nullptr;
    const bool zeroFails = renderer && renderer->isWorkaroundEnabled("VolumeZeroFail");
    void* token = tokenFor(task);
    return sent(PLT_MediaController::SetVolume(device, 0, "Master", VolumeValue(volume, *maximum, zeroFails), token),
                token) == NPT_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Device operations

KRVNMediaController::Device KRVNMediaController::GetDeviceData(const std::string& uuid)
{
    // The handle starts out null and the result of the lookup is not passed on, so callers must
    // test what they get for null.
    Device device;
    FindRenderer(uuid, device);
    return device;
}

void KRVNMediaController::RemoveDevice(const Device& device)
{
    if (ctrlPoint_) ctrlPoint_->RemoveDeviceFromList(device);
}

void KRVNMediaController::RemoveDeviceWithUUID(const std::string& uuid)
{
    if (ctrlPoint_) ctrlPoint_->FindAndRemoveDeviceWithUUID(uuid, false);
}

void KRVNMediaController::RemoveAllRendererDevices()
{
    if (ctrlPoint_) ctrlPoint_->RemoveAllRendererDevices();
}

// ---------------------------------------------------------------------------------------
// Answer filter

NPT_Result KRVNMediaController::OnActionResponse(NPT_Result result, std::shared_ptr<PLT_Action> action, void* userData)
{
    // The probe of a new renderer's formats: its sink list is kept with the device, so that a
    // playback the television refuses for its MIME type can be offered with one it lists.
    if (!userData && action && result == NPT_SUCCESS && action->GetErrorCode() == 0 &&
        UPnPText::iequals(action->GetActionDesc().GetName(), "GetProtocolInfo")) {
        // Only a probe that succeeded is dispatched here, with null user data. One that failed
        // goes on to takeTask, which finds no task for null, and ends there without a callback.
        return PLT_MediaController::OnActionResponse(result, action, nullptr);
    }
    // The token is redeemed before anything else is decided, so the entry is removed however the
    // answer turns out. From here on this strong reference keeps the task alive until the method
    // returns.
    Task task = takeTask(userData);
    // The task is null when the action was sent without one, when it was released meanwhile, or
    // when its token was already used.
    if (!task || !action) return result;
    const std::optional<int> type = task->taskType();
    if (!type) return result;
    const std::string name = action->GetActionDesc().GetName();
    // Answers for tasks of type 0 are handled like the others but stay out of the log.
    if (*type != 0) KRVNLog(nullptr, "{} {}, ({})", name, NPT_ResultText(result), task->description());

    // Failures end in this block and do not reach the result callbacks. It comes before the
    // validity check, so a task that is no longer valid still hears of a time-out or an error.
    if (result != NPT_SUCCESS) {
        if (result == NPT_ERROR_TIMEOUT) {
            task->handleTimeout();
        } else {
            const auto code = static_cast<int>(action->GetErrorCode());
            // A code other than 0 is a fault reported by the device and comes with its own
            // description. With code 0 there is none, so a text is made from the action name, such
            // as "Action Play failed."
            task->handleError(code, code != 0 ? action->GetErrorDescription() : "Action " + name + " failed.");
        }
        return result;
    }
    if (!task->isValid()) {
        task->handleTaskInvalid();
        return result;
    }
    if (UPnPText::iequals(name, "GetPositionInfo")) {
        std::string relCount;
        int64_t number = 0;
        // The number itself is not used; the parse only tells whether RelCount is present and
        // readable.
        const bool readable = action->GetArgumentValue("RelCount", relCount) == NPT_SUCCESS &&
                              UPnPText::parseLeadingInteger(relCount, number, true);
        if (!readable) {
            // With the workaround on for the wrapper's current renderer, an unreadable RelCount is
            // replaced by "0". This must happen before the dispatch below, which gets the altered
            // action.
            const auto wrapper = controllerWrapper();
            const auto renderer = wrapper ? wrapper->currentMediaRenderer() : nullptr;
            if (renderer && renderer->isWorkaroundEnabled("BrokenRelCountPhilipsTV"))
                action->SetArgumentValue("RelCount", "0");
        }
    }
    // A success ends a run of failures. The count is cleared before the dispatch, so the callback
    // already sees it at zero.
    task->setActionFailureCount(0);
    // The dispatch calls one result callback with the task, kept alive meanwhile.
    return PLT_MediaController::OnActionResponse(result, action, &task);
}

// ---------------------------------------------------------------------------------------
// Result callbacks

void KRVNMediaController::OnSetAVTransportURIResult(NPT_Result, Device, void* userData)
{
    // This callback and the similar ones down to OnSetVolumeResult ignore their result argument,
    // because OnActionResponse has already sent failures to the task and dispatches successes
    // only.
    if (auto* task = taskOf(userData)) task->onSetAVTransportURIResult();
}

void KRVNMediaController::OnPlayResult(NPT_Result, Device, void* userData)
{
    if (auto* task = taskOf(userData)) task->onPlayResult();
}

void KRVNMediaController::OnPauseResult(NPT_Result, Device, void* userData)
{
    if (auto* task = taskOf(userData)) task->onPauseResult();
}

void KRVNMediaController::OnStopResult(NPT_Result, Device, void* userData)
{
    if (auto* task = taskOf(userData)) task->onStopResult();
}

void KRVNMediaController::OnSeekResult(NPT_Result, Device, void* userData)
{
    if (auto* task = taskOf(userData)) task->onSeekResult();
}

void KRVNMediaController::OnSetMuteResult(NPT_Result, Device, void* userData)
{
    if (auto* task = taskOf(userData)) task->onSetMuteResult();
}

void KRVNMediaController::OnSetVolumeResult(NPT_Result, Device, void* userData)
{
    if (auto* task = taskOf(userData)) task->onSetVolumeResult();
}

void KRVNMediaController::OnGetTransportInfoResult(NPT_Result result, Device, const PLT_TransportInfo* info,
                                                   void* userData)
{
    auto* task = taskOf(userData);
    if (!task) return;
    // The action itself succeeded, or OnActionResponse would not have dispatched it. A failure
    // here means that the dispatch got no usable data from the answer, and the task is told so
    // under the action's name. The position and media callbacks do the same.
    if (result != NPT_SUCCESS || !info) {
        task->handleActionResponseError(NPT_FAILURE, "GetTransportInfo");
        return;
    }
    int64_t speed = 0;
    // An unreadable speed does not spoil the answer: the state and status still reach the task,
    // with a speed of 0.
    if (!UPnPText::parseLeadingInteger(info->cur_speed, speed, true)) speed = 0;
    task->onGetTransportInfoResult(info->cur_transport_state, info->cur_transport_status, speed);
}

void KRVNMediaController::OnGetPositionInfoResult(NPT_Result result, Device, const PLT_PositionInfo* info,
                                                  void* userData)
{
    auto* task = taskOf(userData);
    if (!task) return;
    if (result != NPT_SUCCESS || !info) {
        task->handleActionResponseError(NPT_FAILURE, "GetPositionInfo");
        return;
    }
    // Only the track address is unescaped. The metadata is itself an XML document, and decoding
    // its entities would damage the markup.
    task->onGetPositionInfoResult(info->track, unescapeXml(info->track_uri), info->track_metadata,
                                  static_cast<double>(info->track_duration), static_cast<double>(info->rel_time));
}

void KRVNMediaController::OnGetMediaInfoResult(NPT_Result result, Device, const PLT_MediaInfo* info, void* userData)
{
    auto* task = taskOf(userData);
    if (!task) return;
    if (result != NPT_SUCCESS || !info) {
        task->handleActionResponseError(NPT_FAILURE, "GetMediaInfo");
        return;
    }
    task->onGetMediaInfoResultCurrentURI(info->cur_uri, info->cur_metadata);
}

void KRVNMediaController::OnGetMuteResult(NPT_Result result, Device, const std::string&, bool mute, void* userData)
{
    // A failed result is reported as not muted, so the task gets its answer either way.
    if (auto* task = taskOf(userData)) task->onGetMuteResult(result == NPT_SUCCESS && mute);
}

void KRVNMediaController::OnGetVolumeResult(NPT_Result result, Device device, const std::string&, uint32_t volume,
                                            void* userData)
{
    auto* task = taskOf(userData);
    if (!task) return;
    // This stays 0 when the result is a failure or the device declares no usable maximum; the task
    // is called in both cases.
    float fraction = 0;
    if (result == NPT_SUCCESS) {
        // The reverse of VolumeValue, though rounding is not undone: 0.5 of 25 is sent as 13 and
        // reads back as 0.52. A volume above the declared maximum gives a fraction above 1.
        if (const auto maximum = VolumeMaximum(device))
            fraction = static_cast<float>(static_cast<double>(volume) / static_cast<double>(*maximum));
    }
    task->onGetVolumeResult(fraction);
}

void KRVNMediaController::OnGetCurrentTransportActionsResult(NPT_Result result, Device, const Strings*, void* userData)
{
    KRVNLog(nullptr, "GetCurrentTransportActionsResult:  {}", NPT_ResultText(result));
    // The task learns only that the answer came; the list of actions is not passed to it.
    if (auto* task = taskOf(userData)) task->onGetCurrentTransportActionsResult();
}

void KRVNMediaController::OnGetProtocolInfoResult(NPT_Result result, Device device, const Strings*, const Strings* sinks,
                                                  void*)
{
    KRVNLog(nullptr, "GetProtocolInfoResult:  {}", NPT_ResultText(result));
    // The user data is not used: what is learned belongs to the device, so the answer to a probe
    // and the answer to a task's own request are treated alike. Without a sink list no description
    // is sent.
    if (result != NPT_SUCCESS || !device || !sinks) return;
    KRVNRendererDeviceDescription::DeviceData data;
    data.uuid = device->GetUUID();
    data.deviceType = device->GetType();
    data.modelDescription = device->GetModelDescription();
    data.friendlyName = device->GetFriendlyName();
    data.manufacturer = device->GetManufacturer();
    data.modelName = device->GetModelName();
    data.modelNumber = device->GetModelNumber();
    data.modelURL = device->GetModelURL();
    for (const auto& service : device->GetServices()) data.serviceTypes.push_back(service->GetServiceType());
    auto description = std::make_shared<KRVNRendererDeviceDescription>(data);
    std::vector<std::string> formats;
    for (const auto& sink : *sinks) {
        if (!sink.empty()) formats.push_back(sink);
    }
    // The formats are filled in before the description is handed over, since the main loop may
    // read it as soon as it is posted.
    description->setSupportedFormats(std::move(formats));
    // The lambda holds the wrapper weakly, so a waiting task does not prolong its life; if the
    // wrapper is gone by then, the description is dropped.
    onMain([weak = std::weak_ptr(controllerWrapper()), description] {
        if (auto wrapper = weak.lock()) wrapper->sendDeviceDescription(description);
    });
}

void KRVNMediaController::OnMRStateVariablesChanged(std::shared_ptr<PLT_Service>, const std::vector<PLT_StateVariable*>&)
{
    // No subscriptions are made: a television's state is known by polling only.
}

// ---------------------------------------------------------------------------------------
// Devices

std::shared_ptr<KRVNRendererDevice> KRVNMediaController::MakeRendererDevice(const Device& device)
{
    // The device must not be null here; OnMRAdded checks it before calling.
    auto record = std::make_shared<KRVNRendererDevice>();
    const std::string type = device->GetType();
    const bool renderer = isRendererType(type);
    // Both flags stay false for devices that are not renderers, even if they offer a
    // RenderingControl service.
    bool canMute = false;
    bool canControlVolume = false;
    if (renderer) {
        if (const auto service = device->FindServiceByType(kRenderingControlAny)) {
            // Only the presence of the variable counts here. SetVolume asks for more, a positive
            // maximum, and can still answer false for such a device.
            canControlVolume = service->FindStateVariable("Volume") != nullptr;
            canMute = service->FindStateVariable("Mute") != nullptr;
        }
    }
    std::string iconURL;
    if (!device->GetIcons().empty()) {
        // The first icon is taken, without comparing sizes. Its address may be relative to the
        // device, so it is made absolute; when that fails it is kept as the device wrote it, and a
        // device without icons gets an empty string.
        const auto absolute = device->NormalizeURL(device->GetIcons().front().url);
        iconURL = absolute ? absolute->toString() : device->GetIcons().front().url;
    }
    record->setUuid(device->GetUUID());
    record->setFriendlyName(device->GetFriendlyName());
    record->setModelName(device->GetModelName());
    record->setModelNumber(device->GetModelNumber());
    record->setIconURL(iconURL);
    record->setLocation(device->GetDescriptionUrl());
    record->setCanMute(canMute);
    record->setCanControlVolume(canControlVolume);
    record->setManufacturer(device->GetManufacturer());
    record->setManufacturerURL(device->GetManufacturerURL());
    record->setModelURL(device->GetModelURL());
    record->setModelDescription(device->GetModelDescription());
    record->setResolution(device->GetScreenResolution());
    record->setProductCap(device->GetProductCap());
    // The application address belongs to DIAL, so the field is left unset for other types.
    if (isDialType(type)) record->setApplicationURL(device->GetApplicationUrl());
    return record;
}

bool KRVNMediaController::OnMRAdded(Device device)
{
    if (!device) return false;
    const std::string type = device->GetType();
    KRVNLog(nullptr, "OnMRAdded Device [{}] DeviceTyoe [{}]", device->GetFriendlyName(), type);
    const bool renderer = isRendererType(type);
    // Without AVTransport there is nothing to play, pause or seek with, so such a device gets no
    // record and no probe.
    if (renderer && !device->FindServiceByType("urn:schemas-upnp-org:service:AVTransport:*")) {
        KRVNLog(nullptr, "Ignoring device: {} (no AVTransport service)", device->GetFriendlyName());
        return false;
    }
    const auto record = MakeRendererDevice(device);
    const auto registries = KRVNDriverRegistries::current();
    if (renderer) {
        // This is posted before the probe below is sent, so the renderer is queued for the wrapper
        // ahead of the description that the probe's answer brings.
        onMain([weak = std::weak_ptr(controllerWrapper()), record] {
            if (auto wrapper = weak.lock()) wrapper->addMediaRenderer(record);
        });
    } else if (type.starts_with(kRokuType)) {
        // When support is off the device is dropped here and not offered to the DIAL registry.
        if (registries->rokuSupport()) registries->rokuAddRokuDevice(record);
    } else {
        const std::string manufacturer = record->manufacturer().value_or("");
        const std::string model = record->modelName().value_or("");
        // Both tests are case-sensitive, and "AFT" may stand anywhere in the model name. With
        // support switched off, the same device is registered as a plain DIAL device.
        if (registries->fireTVSupport() && manufacturer == "Amazon" && model.find("AFT") != std::string::npos) {
            registries->fireTVAddFireTVDialDevice(record);
        } else {
            registries->dialAddDialDevice(record);
        }
    }
    // A probe of the renderer's formats; its answer carries no task and only leaves the sink
    // list with the device.
    if (renderer) PLT_MediaController::GetProtocolInfo(device, nullptr);
    KRVNLog(nullptr, "Device description url: {}", device->GetDescriptionUrl());
    // No event subscriptions: the television's state is polled.
    return false;
}

void KRVNMediaController::OnMRRemoved(Device device)
{
    if (!device) return;
    const std::string uuid = device->GetUUID();
    KRVNLog(nullptr, "OnMRRemoved {} {}", device->GetFriendlyName(), uuid);
    const auto registries = KRVNDriverRegistries::current();
    // Devices known to this registry keep their entry when they vanish from the network, so
    // neither a removal nor a move is passed on.
    if (registries->fireTVSupport() && registries->fireTVIsFireTVDialDeviceUUID(uuid)) {
        KRVNLog(nullptr, "FireTV Dial Device remove requested, Should Ignore");
        return;
    }
    // A television found gone while another address claimed its identity is likely there
    // now: the list holds its entry (and its session) for the record that comes from there.
    const std::string movedTo = device->GetMovedTo();
    // Both addresses are read now, on the calling thread, and captured by value, so the main loop
    // does not depend on the device object, which is about to leave the list.
    const std::string movedFrom = device->GetDescriptionURL().host();
    onMain([weak = std::weak_ptr(controllerWrapper()), uuid, movedFrom, movedTo] {
        const auto wrapper = weak.lock();
        if (!wrapper) return;
        // An empty new address means a plain departure, and the entry is removed. Otherwise the
        // wrapper gets the old host and the new address and can tell which entry moved.
        if (movedTo.empty()) {
            wrapper->removeDeviceWithUUID(uuid);
        } else {
            wrapper->deviceMovedWithUUID(uuid, movedFrom, movedTo);
        }
    });
}
