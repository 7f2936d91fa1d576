/*
 * Turns what televisions and receivers report into observable playback state, and sends playback
 * requests to whatever drives the chosen device. Reports arrive as renderer notifications or as
 * JSON payloads from the notification center, are mapped to one common transport state, and are
 * stored on the main loop, where the observables are kept. Requests either make the device current
 * in the media controller wrapper and play through it, or go straight to the driver of its
 * receiver family. The feature switches decide which drivers may be used and may only appear with
 * the start, so the receiver progress observer is attempted both at construction and after it.
 */
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"

#include "KRVNDLNA/facade/KRVNFacadeDrivers.h"
#include "KRVNDLNA/facade/KRVNMoviePlayerObserver.h"
#include "KRVNDLNA/facade/KRVNServiceManager.h"
#include "KRVNDLNA/facade/KorvaneTVPrivate.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNTaskManager.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNotifications.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNReceiverFamily.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererDeviceState.h"
#include "KRVNModel/KorvaneTVDelegate.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNModel/MediaItems/KRVNMediaItemResource.h"
#include "KRVNModel/MediaItems/KRVNMediaPlayList.h"

#include "platform/GivenOrOwn.h"
#include "platform/MainLoop.h"
#include "platform/PlatformLog.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>

namespace {

using RendererDevice = KorvaneTV_DevicesAndMedia::RendererDevice;

// Null gives null, and so does a device of another class, so a caller holding a valid device can
// still end up with a null target.
RendererDevice rendererDeviceOf(const KorvaneTVDeviceLayer::Device& device)
{
    return std::dynamic_pointer_cast<KRVNRendererDevice>(device);
}

// Reads a field that peers send either as a number or as text. For text, std::stod takes the
// leading number, so "12.5" and "12.5s" both give 12.5, while "abc" gives none. Text such as "nan"
// or "inf" parses too, so a result is not necessarily finite.
std::optional<double> number(const nlohmann::json& info, const char* key)
{
    // The key has to be checked first: operator[] on a const JSON object does not insert, and
    // reading a missing key through it is undefined.
    if (!info.is_object() || !info.contains(key)) {
        return std::nullopt;
    }
    const auto& value = info[key];
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        try {
            return std::stod(value.get<std::string>());
        } catch (...) {
            // std::stod throws for text without a leading number and for values out of range. Both
            // count as a missing field, so a malformed report does not throw into the notification
            // handler.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A number from a peer's report as a 32-bit integer: the fraction dropped, values beyond the
// range held at its ends; none for a missing value or one that is not a number (NaN).
std::optional<int32_t> integer(const nlohmann::json& info, const char* key)
{
    const auto value = number(info, key);
    if (!value || std::isnan(*value)) {
        return std::nullopt;
    }
    // The limits are compared as doubles before the cast, because converting an out-of-range
    // double to an integer is undefined. A report of 3000000000 becomes 2147483647, and 7.9 passes
    // both tests and becomes 7.
    if (*value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (*value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(*value);
}

// Accepts strings only: a number under the key is not converted and gives none, unlike number(),
// which reads both forms.
std::optional<std::string> text(const nlohmann::json& info, const char* key)
{
    if (!info.is_object() || !info.contains(key) || !info[key].is_string()) {
        return std::nullopt;
    }
    return info[key].get<std::string>();
}

// Runs the store on the main loop (at once when already there or when there is none).
void onMain(std::function<void()> store)
{
    platform::MainLoop::runOnMain(std::move(store));
}

} // namespace

// Built with an empty environment, so every collaborator is the process's own. The handlers
// registered by the constructor capture this object, and they stay valid because it lives as long
// as the process.
KorvaneTV_DevicesAndMedia& KorvaneTV_DevicesAndMedia::sharedInstance()
{
    static KorvaneTV_DevicesAndMedia* instance = new KorvaneTV_DevicesAndMedia(Environment{}); // never released
    return *instance;
}

// The order matters here: the lookups for the facade, drivers, observer and service manager must
// be in place before the wrapper is fetched through serviceManager() and before the follow calls
// at the end, which use features() and the wrapper.
KorvaneTV_DevicesAndMedia::KorvaneTV_DevicesAndMedia(Environment environment) : environment_(std::move(environment))
{
    facade_ = platform::givenOrOwn(environment_.facade, &KorvaneTVPrivate::sharedInstance);
    if (!environment_.features) {
        // Asks the facade at each call instead of keeping a copy, so switches handed over by a
        // later start are seen without rebuilding this object.
        environment_.features = [this] { return facade().features(); };
    }
    drivers_ = platform::givenOrOwn(environment_.drivers, &KRVNFacadeDrivers::current);
    observer_ = platform::givenOrOwn(environment_.observer, &KRVNMoviePlayerObserver::sharedInstance);
    serviceManager_ = platform::givenOrOwn(environment_.serviceManager, &KRVNServiceManager::defaultManager);
    // May be null. Device lists are then empty, makeCurrent() refuses each device, and requests
    // that need the wrapper do nothing, so new code must test it before use as well.
    wrapper_ = environment_.wrapper ? environment_.wrapper : serviceManager().mediaControllerWrapper();
    setDeviceCount(0);
    if (wrapper_) {
        wrapper_->setAutoplay(0);
        // The count may change on another thread, so it is carried by value to the main loop,
        // where the observable is set.
        deviceListSubscription_ = wrapper_->devicesList().subscribe([this](const int64_t& count) {
            onMain([this, count] { setDeviceCount(static_cast<int32_t>(count)); });
        });
    }
    // All of these names are delivered to didReceiveNotification(), which tells them apart by
    // name. A name added here needs a branch there, placed with care for the type of object it
    // carries.
    for (const char* name : {KRVNMediaRenderer::kDeviceStateChangedNotification,
                             KRVNMediaRenderer::kRenderingControlChangedNotification,
                             KRVNMediaRenderer::kPlaybackStartedNotification, KRVNMediaRenderer::kDidStopPlayingContent,
                             KRVNMediaControllerWrapper::kDeviceChangedNotification}) {
        KRVNNotifications::RegisterObserver(static_cast<KRVNNotificationObserver*>(this), name);
    }
    auto& center = platform::NotificationCenter::defaultCenter();
    // Adapts a member function to a notification callback that passes on only the JSON payload.
    // The inner lambda captures this and the method pointer by value, so it does not depend on the
    // local handler outliving the constructor.
    const auto handler = [this](void (KorvaneTV_DevicesAndMedia::*method)(const nlohmann::json&)) {
        return [this, method](const platform::Notification& notification) { (this->*method)(notification.userInfo); };
    };
    registrations_.push_back(center.addObserver(kChromecastStateChangedNotification,
                                                handler(&KorvaneTV_DevicesAndMedia::chromecastRendererStateChanged)));
    registrations_.push_back(center.addObserver(
        kChromecastAvailabilityChangedNotification,
        handler(&KorvaneTV_DevicesAndMedia::chromecastRendererAvailabilityChanged)));
    registrations_.push_back(center.addObserver(kChromecastPlaybackFailureNotification,
                                                handler(&KorvaneTV_DevicesAndMedia::chromecastPlaybackFailure)));
    registrations_.push_back(
        center.addObserver(kRokuProgressNotification, handler(&KorvaneTV_DevicesAndMedia::RendererStatusUpdate)));
    registrations_.push_back(
        center.addObserver(kLGProgressNotification, handler(&KorvaneTV_DevicesAndMedia::RendererStatusUpdateWS)));
    // Takes effect now only if the host's switches are already known; otherwise
    // startWithDelegate() repeats the call.
    followReceiverProgress();
    followCurrentRendererMute();
}

KorvaneTV_DevicesAndMedia::~KorvaneTV_DevicesAndMedia()
{
    // The observer was registered as a raw pointer, so it has to be taken out by hand before the
    // object goes away.
    KRVNNotifications::UnregisterObserver(static_cast<KRVNNotificationObserver*>(this));
}

std::shared_ptr<FeatureProtocol> KorvaneTV_DevicesAndMedia::features() const
{
    return environment_.features();
}

std::shared_ptr<KRVNFacadeDrivers> KorvaneTV_DevicesAndMedia::drivers() const
{
    // The drivers are asked for at each use and not stored in this object, so a request uses the
    // ones in place at that moment.
    return drivers_();
}

KRVNMoviePlayerObserver& KorvaneTV_DevicesAndMedia::observer() const
{
    return observer_();
}

KRVNServiceManager& KorvaneTV_DevicesAndMedia::serviceManager() const
{
    return serviceManager_();
}

KorvaneTVPrivate& KorvaneTV_DevicesAndMedia::facade() const
{
    return facade_();
}

// Selects the device and then reads the selection back, since the selecting call's result is not
// available here. A true result also guarantees a wrapper, which pauseMediaOnDevice() relies on.
bool KorvaneTV_DevicesAndMedia::makeCurrent(const Device& device)
{
    if (!wrapper_ || !device) {
        return false;
    }
    wrapper_->setCurrentDeviceWithUUID(device->uuid().value_or(""), false);
    const auto current = wrapper_->currentDevice();
    // The same object or the same UUID counts as a match, so a device object held by the host
    // still matches after the list was rebuilt with a new object for that television. A device
    // without a UUID can match only as the same object.
    if (current && (current == rendererDeviceOf(device) || (device->uuid() && current->uuid() == device->uuid()))) {
        return true;
    }
    // A request for a TV that is no longer listed goes to nobody, never to the renderer of
    // whichever TV is current.
    KRVNLog(this, "WARNING: \"{}\" is not among the detected devices; the request goes to no TV",
            device->friendlyName().value_or("(null)"));
    return false;
}

// Null without a wrapper, without a current renderer, or when the current one is not a
// KRVNMediaRenderer, so callers test the result each time.
std::shared_ptr<KRVNMediaRenderer> KorvaneTV_DevicesAndMedia::currentRenderer() const
{
    return wrapper_ ? std::dynamic_pointer_cast<KRVNMediaRenderer>(wrapper_->currentMediaRenderer()) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Start

void KorvaneTV_DevicesAndMedia::startWithDelegate(KorvaneTVDelegate* delegate, std::shared_ptr<FeatureProtocol> features)
{
    // The facade must receive the switches first, because the call below normally reads them back
    // from it.
    facade().startWithDelegate(delegate, std::move(features));
    // Made before the start, this object read no switches then.
    followReceiverProgress();
}

// Adds the observer for receiver progress at most once, and only when the Samsung or the OON
// switch is on. It can be called repeatedly: without switches it leaves no trace, so a later call
// can still succeed.
void KorvaneTV_DevicesAndMedia::followReceiverProgress()
{
    const auto switches = features();
    if (!switches || !(switches->SAMSUNGNATIVE_SUPPORT() || switches->OON_SUPPORT())) {
        return;
    }
    // The flag is tested and set under one lock. Two callers passing the test together would
    // register two observers, and each progress report would then be handled twice.
    std::lock_guard lock(progressMutex_);
    if (followsReceiverProgress_) {
        return;
    }
    followsReceiverProgress_ = true;
    registrations_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        kWSProgressNotification,
        [this](const platform::Notification& notification) { RendererStatusUpdateWS(notification.userInfo); }));
}

void KorvaneTV_DevicesAndMedia::setExtension(bool inExtension)
{
    facade().setExtension(inExtension);
}

// ---------------------------------------------------------------------------------------
// Observable state

void KorvaneTV_DevicesAndMedia::setDeviceCount(int32_t count)
{
    deviceCount_.set(count);
}

void KorvaneTV_DevicesAndMedia::setQualityTier(int32_t tier)
{
    qualityTier_.set(tier);
}

// Becomes true when playback is seen to end. A new media request or a seek through the wrapper
// puts it back to false, so that the next end is a change again.
void KorvaneTV_DevicesAndMedia::changePlaybackCompleted(bool completed)
{
    playbackCompleted_.setIfChanged(completed);
}

// Whole percent of the duration, with the fraction dropped: 30 of 120 gives 25, and 1 of 3 gives
// 33. A position past the end goes above 100, so 150 of 120 gives 125.
int32_t KorvaneTV_DevicesAndMedia::relativePlaybackPositionForPostion(double position, double andDuration)
{
    // A duration of 0 means the length is unknown, and the division would give infinity or NaN.
    // Either of those, like a non-finite input, would not convert to an integer, so the result is
    // 0.
    if (andDuration == 0 || !std::isfinite(position) || !std::isfinite(andDuration)) {
        return 0;
    }
    const double percent = std::trunc(100.0 * position / andDuration);
    // Out-of-range reports (a broken television's) are clamped instead of overflowing.
    return static_cast<int32_t>(std::clamp(percent, -2147483648.0, 2147483647.0));
}

// Maps a renderer's code to the common state and also tells whether that state belongs to a
// running session: playing, paused, transitioning and buffering do. An unknown code gives
// Undefined and false. The second result is optional, and a null pointer skips it.
KRVNDeviceTransportState KorvaneTV_DevicesAndMedia::transportStateForRendererCode(int32_t code, bool* requestsPlayback)
{
    KRVNDeviceTransportState state = KRVNDeviceTransportStateUndefined;
    bool active = false;
    switch (code) {
    case KRVNRendererTransportStatePlaying: state = KRVNDeviceTransportStatePlaying; active = true; break;
    case KRVNRendererTransportStatePaused: state = KRVNDeviceTransportStatePaused; active = true; break;
    case KRVNRendererTransportStateStopped: state = KRVNDeviceTransportStateStopped; break;
    case KRVNRendererTransportStateTransitioning: state = KRVNDeviceTransportStateTransitioning; active = true; break;
    case KRVNRendererTransportStateNoMediaPresent: state = KRVNDeviceTransportStateNoMediaPresent; break;
    case KRVNRendererTransportStateBuffering: state = KRVNDeviceTransportStateBuffering; active = true; break;
    default: break;
    }
    if (requestsPlayback) {
        *requestsPlayback = active;
    }
    return state;
}

// The words are compared exactly, so "Playing" with a capital gives Undefined, as does a missing
// status. "finished" and "error" both become Stopped, so a caller that needs to tell an end from a
// failure must look at the word itself, as receiverStatus() does.
KRVNDeviceTransportState KorvaneTV_DevicesAndMedia::transportStateForReceiverStatus(const std::optional<std::string>& status)
{
    if (!status) {
        return KRVNDeviceTransportStateUndefined;
    }
    if (*status == "playing") return KRVNDeviceTransportStatePlaying;
    if (*status == "paused") return KRVNDeviceTransportStatePaused;
    if (*status == "stopped" || *status == "finished" || *status == "error") return KRVNDeviceTransportStateStopped;
    if (*status == "buffering") return KRVNDeviceTransportStateBuffering;
    if (*status == "none") return KRVNDeviceTransportStateNoMediaPresent;
    return KRVNDeviceTransportStateUndefined;
}

KRVNDeviceTransportState KorvaneTV_DevicesAndMedia::transportStateForCastPlayerState(OCMediaStatus::PlayerState playerState,
                                                                                     int64_t idleReason)
{
    switch (playerState) {
    case OCMediaStatus::kPlayerStateIdle:
        // Idle counts as Stopped only with a reason. Without one, the player has not said that a
        // session ended, and Stopped would make assignTransportState() end the screen grabbing.
        return idleReason != OCMediaStatus::kIdleReasonNone ? KRVNDeviceTransportStateStopped
                                                             : KRVNDeviceTransportStateUndefined;
    case OCMediaStatus::kPlayerStatePlaying: return KRVNDeviceTransportStatePlaying;
    case OCMediaStatus::kPlayerStatePaused: return KRVNDeviceTransportStatePaused;
    case OCMediaStatus::kPlayerStateBuffering: return KRVNDeviceTransportStateBuffering;
    default: return KRVNDeviceTransportStateUndefined;
    }
}

void KorvaneTV_DevicesAndMedia::copyState(int32_t rendererTransportState)
{
    auto store = [this, rendererTransportState] {
        bool active = false;
        const KRVNDeviceTransportState state = transportStateForRendererCode(rendererTransportState, &active);
        // The flag is only raised here and is lowered when the stop notification has been handled.
        // It therefore survives the change to Stopped, which lets that handler tell the end of a
        // playback from a television that was idle all along.
        if (active) {
            playbackRequested_.store(true);
        }
        transportState_.setIfChanged(state);
    };
    // Always after the caller has returned.
    if (platform::MainLoop* loop = platform::MainLoop::main()) {
        // Posting queues the store even when the caller is on the main loop, where onMain() would
        // run it at once. Without a main loop nothing could run it later, so it runs directly.
        loop->post(std::move(store));
    } else {
        store();
    }
}

void KorvaneTV_DevicesAndMedia::handleDeviceStateChange(const RendererReport& report)
{
    // On the main loop this store is queued while the positions below are stored at once, so
    // observers may see a new position before the new transport state.
    copyState(report.transportState);
    // Duration and position are taken only from the current renderer with an item loaded, so
    // another television still playing does not move the displayed position.
    if (!report.hasItem || !report.isCurrentRenderer) {
        return;
    }
    if (report.transportState == KRVNRendererTransportStateTransitioning) {
        return; // no positions from a transitioning television
    }
    // The item's own duration stands in until the television reports one. A family that reports
    // milliseconds is converted, so 90000 becomes 90 seconds, while a report of 90 from other
    // families is kept as it is.
    double duration = static_cast<double>(report.itemDuration);
    if (report.trackDuration != 0) {
        duration = KRVNReceiverFamily::traitsOf(report.alias).trackDurationInMs ? report.trackDuration / 1000.0
                                                                                 : report.trackDuration;
    }
    const double position = report.trackPosition;
    onMain([this, duration, position] {
        relativePlaybackPosition_.set(relativePlaybackPositionForPostion(position, duration));
        trackPosition_.setIfChanged(position);
        duration_.setIfChanged(duration);
    });
}

// ---------------------------------------------------------------------------------------
// Reports

void KorvaneTV_DevicesAndMedia::didReceiveNotification(const platform::Notification& notification)
{
    const std::string& name = notification.name;
    // This name and the device change are handled before the renderer is looked at, because
    // neither needs the notification's object or a current item.
    if (name == KRVNMediaRenderer::kDidStopPlayingContent) {
        onMain([this] {
            // Both conditions are needed: the state is Stopped, and an active state was seen since
            // the last completion. Lowering the flag afterwards means a repeated stop notification
            // does not complete the same playback twice.
            if (transportState_.get() == KRVNDeviceTransportStateStopped && playbackRequested_.load()) {
                changePlaybackCompleted(true);
                playbackRequested_.store(false);
            }
        });
        return;
    }
    if (name == KRVNMediaControllerWrapper::kDeviceChangedNotification) {
        // The mute subscription belongs to one renderer, so it has to move when another device
        // becomes current.
        followCurrentRendererMute();
        return;
    }
    // The cast is unchecked: the names that get this far come from KRVNMediaRenderer and are taken
    // to carry one. A name whose object is of another type has to be handled above this line.
    const auto renderer = std::static_pointer_cast<KRVNMediaRenderer>(notification.object);
    const auto playlist = renderer ? renderer->playlist() : nullptr;
    const auto item = playlist ? playlist->currentMediaItem() : nullptr;
    if (!item) {
        return;
    }
    if (name == KRVNMediaRenderer::kDeviceStateChangedNotification) {
        RendererReport report;
        const auto state = renderer->state();
        report.transportState = state->transportState();
        if (renderer->takesOverPlayback() && (report.transportState == KRVNRendererTransportStateStopped ||
                                              report.transportState == KRVNRendererTransportStateNoMediaPresent)) {
            // The television moved and its new renderer has not brought the playback to it
            // yet: its idle state is not the end of the session.
            return;
        }
        report.trackDuration = state->trackDuration();
        report.trackPosition = state->trackPosition();
        report.hasItem = true;
        const auto resource = item->mainResource();
        // Without a main resource the duration is 0, which gives a relative position of 0 unless
        // the television reports a track duration itself.
        report.itemDuration = resource ? resource->duration() : 0;
        const auto current = wrapper_ ? wrapper_->currentMediaRenderer() : nullptr;
        const auto currentDevice = current ? current->rendererDevice() : nullptr;
        // Compared by UUID and not by pointer, so two renderer objects for the same television
        // count as the same one.
        report.isCurrentRenderer = currentDevice && currentDevice->uuid() == renderer->uuid();
        const auto device = renderer->rendererDevice();
        report.alias = device ? device->alias().value_or("") : "";
        handleDeviceStateChange(report);
    } else if (name == KRVNMediaRenderer::kRenderingControlChangedNotification) {
        // Both values are read on the notifying thread and carried by value, so the stored pair
        // belongs to this notification even if the renderer changes before the main loop runs.
        const float volume = renderer->volume();
        const bool muted = renderer->mute();
        onMain([this, volume, muted] {
            volume_.setIfChanged(volume);
            mute_.setIfChanged(muted);
        });
    }
    // KRVN_MEDIA_ITEM_PLAYBACK_STARTED changes nothing here.
}

// Keeps a single mute subscription, that of the current renderer. With no current renderer it is
// replaced by an empty one, so the former television no longer drives the mute state.
void KorvaneTV_DevicesAndMedia::followCurrentRendererMute()
{
    const auto renderer = currentRenderer();
    if (!renderer) {
        muteSubscription_ = {};
        return;
    }
    muteSubscription_ = renderer->muteObservable().subscribe(
        [this](const bool& muted) { onMain([this, muted] { mute_.setIfChanged(muted); }); }, true);
}

// Call it on the main loop, as chromecastRendererStateChanged() does, because it writes the
// observables directly.
void KorvaneTV_DevicesAndMedia::assignTransportState(OCMediaStatus::PlayerState playerState, int64_t idleReason)
{
    const KRVNDeviceTransportState state = transportStateForCastPlayerState(playerState, idleReason);
    // Receivers repeat their status, so the steps below run only when the state changes. Going
    // from playing to idle with the finished reason sets completion and stops the screen grabbing;
    // the same report again returns here.
    if (!transportState_.setIfChanged(state)) {
        return;
    }
    if (playerState == OCMediaStatus::kPlayerStateIdle && idleReason == OCMediaStatus::kIdleReasonFinished) {
        changePlaybackCompleted(true);
    }
    if (state == KRVNDeviceTransportStateStopped) {
        drivers()->hlsStopScreenGrabbing();
    }
}

void KorvaneTV_DevicesAndMedia::chromecastRendererStateChanged(const nlohmann::json& userInfo)
{
    // The payload is copied into the lambda, because the reference belongs to the notification and
    // the lambda may run after it is gone.
    onMain([this, userInfo] {
        // An empty payload, or one that is not an object, is the sign that the cast session is
        // over. A payload that has content but lacks the state object is different: it is ignored
        // and the last values stay.
        if (!userInfo.is_object() || userInfo.empty()) {
            resetAfterCastSession();
            return;
        }
        if (!userInfo.contains("KRVNChromecastRendererState") || !userInfo["KRVNChromecastRendererState"].is_object()) {
            return;
        }
        const auto& status = userInfo["KRVNChromecastRendererState"];
        const auto playerState = OCMediaStatus::playerStateWithNumber(integer(status, "playerState").value_or(0));
        // A missing reason is read as none, so an idle player without one maps to Undefined and
        // not to Stopped.
        const int64_t idleReason = integer(status, "idleReason").value_or(OCMediaStatus::kIdleReasonNone);
        const double position = number(status, "streamPosition").value_or(0);
        assignTransportState(playerState, idleReason);
        trackPosition_.setIfChanged(position);
        // The duration sits beside the state object in the payload, not inside it, unlike the
        // position. A missing duration is read as 0, which also makes the relative position 0.
        const double duration = number(userInfo, "KRVNChromecastCurrentMediaDuration").value_or(0);
        duration_.setIfChanged(duration);
        relativePlaybackPosition_.setIfChanged(relativePlaybackPositionForPostion(position, duration));
    });
}

// Returns transport, position and percentage to their resting values, but keeps the duration and
// the completed flag as they were: losing the session is not the same as reaching the end.
void KorvaneTV_DevicesAndMedia::resetAfterCastSession()
{
    transportState_.set(KRVNDeviceTransportStateStopped);
    trackPosition_.set(0);
    relativePlaybackPosition_.set(0);
    drivers()->hlsStopScreenGrabbing();
}

void KorvaneTV_DevicesAndMedia::chromecastRendererAvailabilityChanged(const nlohmann::json& userInfo)
{
    const bool appeared = userInfo.is_object() && !userInfo.empty();
    // The old count is read inside the lambda, on the main loop, so two changes in quick
    // succession both count: from 3, two arrivals give 5. Read before the hop, both could start
    // from 3.
    onMain([this, appeared] { setDeviceCount(deviceCount_.get() + (appeared ? 1 : -1)); });
}

void KorvaneTV_DevicesAndMedia::chromecastPlaybackFailure(const nlohmann::json& userInfo)
{
    // A missing or non-numeric reason becomes 0. The header falls back to empty text, while the
    // message stays optional, so the host can tell that none was sent.
    const auto reason = integer(userInfo, "KRVNChromecastFailureReasonKey").value_or(0);
    const std::string header = text(userInfo, "KRVNChromecastFailureAlertHeader").value_or("");
    const auto message = text(userInfo, "KRVNChromecastFailureAlertMessage");
    if (KorvaneTVDelegate* host = facade().delegate()) {
        const auto shown = host->showSDKAlertForType(reason);
        // The alert text is passed on only when the host gave an answer and that answer was false.
        // No answer at all is not taken as false, and the host must also say that it takes such
        // alerts.
        if (shown && !*shown && host->respondsToAlertFromSDK()) {
            host->alertFromSDK(header, message, 7);
        }
    }
    // Stops whether or not there is a host and whatever it answered, because the cast playback
    // that the screen grabbing fed has failed.
    drivers()->hlsStopScreenGrabbing();
}

// The part shared by both receiver handlers. It writes observables directly, so call it on the
// main loop. Unlike assignTransportState(), it acts on each stopped report and not only on a
// change.
void KorvaneTV_DevicesAndMedia::receiverStatus(const nlohmann::json& userInfo)
{
    const auto status = text(userInfo, "status");
    const KRVNDeviceTransportState state = transportStateForReceiverStatus(status);
    transportState_.setIfChanged(state);
    // Tested on the word and not on the mapped state, since "stopped" and "error" map to Stopped
    // too but are not a completed playback.
    if (status == "finished") {
        changePlaybackCompleted(true);
    }
    if (state == KRVNDeviceTransportStateStopped) {
        drivers()->hlsStopScreenGrabbing();
    }
}

// Handles reports that are taken as complete: a missing duration or position is stored as 0.
// RendererStatusUpdateWS() treats missing fields differently.
void KorvaneTV_DevicesAndMedia::RendererStatusUpdate(const nlohmann::json& userInfo)
{
    // The exchange reads and sets the flag in one step, so the session is logged for the first
    // report only, even if two arrive on different threads.
    if (!receiverSessionLogged_.exchange(true)) {
        KRVNLog(this, "receiver log session : {}", text(userInfo, "session").value_or("(null)"));
    }
    platform::PlatformLog::write("received status update notification: " + text(userInfo, "status").value_or("(null)")
                                 + " ");
    onMain([this, userInfo] {
        receiverStatus(userInfo);
        // The duration goes in before the position, because the percentage below is computed from
        // the stored duration. With 200 stored, a position of 50 gives 25; in the other order it
        // would be measured against the previous item's length.
        duration_.setIfChanged(number(userInfo, "duration").value_or(0));
        const double position = number(userInfo, "position").value_or(0);
        trackPosition_.setIfChanged(position);
        relativePlaybackPosition_.setIfChanged(relativePlaybackPositionForPostion(position, duration_.get()));
    });
}

// Handles reports that may be partial: a missing duration, position or tier keeps its last value.
// After a duration of 200, a report carrying only position 50 still gives 25 percent. The status
// is the exception, since a report without one sets the transport state to Undefined.
void KorvaneTV_DevicesAndMedia::RendererStatusUpdateWS(const nlohmann::json& userInfo)
{
    onMain([this, userInfo] {
        receiverStatus(userInfo);
        if (const auto duration = number(userInfo, "duration")) {
            duration_.setIfChanged(*duration);
        }
        if (const auto position = number(userInfo, "position")) {
            trackPosition_.setIfChanged(*position);
            relativePlaybackPosition_.setIfChanged(relativePlaybackPositionForPostion(*position, duration_.get()));
        }
        if (const auto tier = integer(userInfo, "tier")) {
            qualityTier_.setIfChanged(*tier);
        }
    });
}

// ---------------------------------------------------------------------------------------
// Device lists

std::vector<RendererDevice> KorvaneTV_DevicesAndMedia::detectedMediaRenderers()
{
    std::vector<RendererDevice> devices = wrapper_ ? wrapper_->rendererDevices() : std::vector<RendererDevice>{};
    // The local device is added to the end of each result, so the list is never empty, even
    // without a wrapper. It is a new object every time and has to be recognised by its UUID, not
    // by its pointer.
    auto local = std::make_shared<KRVNRendererDevice>();
    local->setUuid(std::string(kLocalDeviceUUID));
    devices.push_back(local);
    return devices;
}

// Searches the list with the local device added, so its UUID is found here, while
// detectedMediaRendererWithUUID() looks only at devices from the wrapper.
RendererDevice KorvaneTV_DevicesAndMedia::rendererByUUID(const std::string& uuid)
{
    for (const auto& device : detectedMediaRenderers()) {
        if (device->uuid() == uuid) {
            return device;
        }
    }
    return nullptr;
}

KorvaneTV_DevicesAndMedia::Device KorvaneTV_DevicesAndMedia::detectedMediaRendererWithUUID(const std::string& uuid)
{
    if (uuid.empty() || !wrapper_) {
        return nullptr;
    }
    for (const auto& device : wrapper_->rendererDevices()) {
        if (device->uuid() == uuid) {
            return device;
        }
    }
    return nullptr;
}

// Both fields must match, since one host can be listed under several aliases. The first match
// wins, and a device lacking either field matches nothing.
RendererDevice KorvaneTV_DevicesAndMedia::rendererByhostAndAlias(const std::string& host, const std::string& alias)
{
    for (const auto& device : detectedMediaRenderers()) {
        if (device->host() == host && device->alias() == alias) {
            return device;
        }
    }
    return nullptr;
}

// The alias list is both filter and ranking: a device whose alias is not in it is dropped, and an
// earlier alias wins when two entries are the same television. With aliases A, B and a host listed
// first as B and then as A, the B entry is kept, then replaced in its place by A, because 0 is
// less than 1.
std::vector<RendererDevice> KorvaneTV_DevicesAndMedia::deduplicated(const std::vector<RendererDevice>& devices,
                                                                    const std::vector<std::string>& aliases)
{
    const auto index = [&aliases](const RendererDevice& device) {
        const std::string alias = device->alias().value_or("");
        // The position in the list is the rank, with lower being better. An alias that is not
        // found gives the list's size, which is the value tested as missing below.
        return std::find(aliases.begin(), aliases.end(), alias) - aliases.begin();
    };
    const auto missing = static_cast<std::ptrdiff_t>(aliases.size());
    std::vector<RendererDevice> result;
    for (const auto& d : devices) {
        if (!d || index(d) == missing) {
            continue;
        }
        bool matched = false;
        for (auto& e : result) {
            // Some families are recognised by friendly name, and one such device in the pair is
            // enough for an equal name to make it the same television. Equal hosts count only when
            // the entry already kept is not of such a family.
            const bool byName = KRVNReceiverFamily::traitsOf(e->alias()).matchedByFriendlyName;
            const bool fling = byName || KRVNReceiverFamily::traitsOf(d->alias()).matchedByFriendlyName;
            const bool sameTV =
                (fling && e->friendlyName() == d->friendlyName()) || (!byName && e->host() == d->host());
            if (sameTV) {
                matched = true;
                if (index(d) < index(e)) {
                    // Replaces the entry where it stands, so the television keeps its place in the
                    // result when a better alias for it turns up later.
                    e = d;
                }
            }
        }
        if (!matched) {
            result.push_back(d);
        }
    }
    return result;
}

std::vector<KorvaneTVDeviceLayer::Device>
KorvaneTV_DevicesAndMedia::detectedMediaRenderersForAliases(const std::vector<std::string>& aliases)
{
    const auto devices = wrapper_ ? wrapper_->rendererDevices() : std::vector<RendererDevice>{};
    // Logs the whole list before the aliases filter it, so callers asking for different aliases do
    // not make devices seem to leave and return in the log.
    logListChanges(devices);
    const auto kept = deduplicated(devices, aliases);
    return std::vector<Device>(kept.begin(), kept.end());
}

void KorvaneTV_DevicesAndMedia::logListChanges(const std::vector<RendererDevice>& devices)
{
    // Each device once when it joins the list (or changes), and once when it leaves: a
    // list of hundreds changes often, and the whole list at every change would fill the log.
    const auto identity = [](const RendererDevice& device) {
        // Falls back to the object's address when there is no UUID, so such a device is recognised
        // only while the same object stays in the list.
        return device->uuid().value_or(fmt::format("{}", fmt::ptr(device.get())));
    };
    const auto line = [](const RendererDevice& device) {
        return fmt::format("friendlyName: \"{}\": host \"{}\", alias \"{}\", description: {}",
                           device->friendlyName().value_or("(null)"), device->host().value_or("(null)"),
                           device->alias().value_or("(null)"), device->description());
    };
    std::lock_guard lock(loggedListMutex_);
    std::map<std::string, std::string> now;
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        if (!d) continue;
        std::string text = line(d);
        const auto before = loggedList_.find(identity(d));
        // Compares the full text, so a known device is logged again when its name, host, alias or
        // description changes.
        if (before == loggedList_.end() || before->second != text)
            KRVNLog(this, "Renderer device at index [{}] : {}", i, text);
        // The text is moved away here, so the comparison and the log above must come first.
        now.emplace(identity(d), std::move(text));
    }
    for (const auto& [key, text] : loggedList_) {
        // Runs against the previous list, which therefore may be replaced only after this loop.
        if (!now.contains(key)) KRVNLog(this, "Renderer device left the list : {}", text);
    }
    loggedList_ = std::move(now);
}

// ---------------------------------------------------------------------------------------
// Playback requests

void KorvaneTV_DevicesAndMedia::playMedia(const std::string& url, const Device& onDevice, bool fromExtension)
{
    playMedia(url, onDevice, fromExtension, int64_t{0}, nullptr);
}

void KorvaneTV_DevicesAndMedia::playMedia(const std::string& url, const Device& onDevice, bool fromExtension,
                                          const Options& withOptions)
{
    playMedia(url, onDevice, fromExtension, int64_t{0}, withOptions);
}

void KorvaneTV_DevicesAndMedia::playMedia(const std::string& url, const Device& onDevice, bool fromExtension,
                                          int64_t duration, const Options& withOptions)
{
    // Cleared before anything can fail. If the flag stayed true from the last playback, the end of
    // this one would be no change and observers would not hear of it.
    changePlaybackCompleted(false);
    if (onDevice) {
        // Stored before the device is selected, so the URL stays on the device object even when
        // the request is then dropped because the television is no longer listed.
        onDevice->setPlaybackURL(url);
    }
    // No device means the current television is used. A device that is given but cannot be made
    // current ends the request, so the media does not start on another screen.
    if (onDevice && !makeCurrent(onDevice)) {
        return;
    }
    if (fromExtension) {
        serviceManager().stopDeviceDiscovery();
    }
    if (const auto renderer = currentRenderer()) {
        // Undoes the flags left by an earlier stop, which sets stop-retry to true. It has to
        // follow the selection above, so that the renderer being cleared is the one about to play.
        renderer->setStopRetry(false);
        renderer->setRetryFlag(false);
    }
    observer().transferPlaybackToCurrentRenderer(url, 0, static_cast<double>(duration), "/", withOptions);
}

void KorvaneTV_DevicesAndMedia::playMediaFromLocation(const std::string& url, const Device& onDevice,
                                                      const std::string& fromLocation, double withDuration,
                                                      const Options& withOptions)
{
    changePlaybackCompleted(false);
    if (onDevice) {
        onDevice->setPlaybackURL(url);
    }
    // The same rule as in playMedia(): no device keeps the current television, and one that cannot
    // be selected drops the request.
    if (onDevice && !makeCurrent(onDevice)) {
        return;
    }
    observer().transferPlaybackToCurrentRenderer(url, 0, withDuration, fromLocation, withOptions);
}

void KorvaneTV_DevicesAndMedia::playImage(const std::string& url, const Device& onDevice, int64_t duration,
                                          const Options& withOptions)
{
    if (!wrapper_) {
        return;
    }
    if (onDevice && !makeCurrent(onDevice)) {
        return;
    }
    if (const auto renderer = currentRenderer()) {
        const auto item = renderer->currentMediaItem();
        // The image is already the current item, so asking again leaves it on screen instead of
        // loading it once more.
        if (item && item->uri() == url) {
            return;
        }
    }
    auto item = KRVNMediaItem::initWithUri(url, std::string("Splash"), duration);
    item->setMediaType(4);
    item->setIsSplash(true);
    // The file name is taken from the path only: "/art/cover.jpg?w=200" gives "cover.jpg". With
    // neither mark present, find_first_of returns npos and substr keeps the whole text. The item's
    // URI keeps its query.
    const size_t query = url.find_first_of("?;");
    item->setFilename(std::filesystem::path(url.substr(0, query)).filename().string());
    wrapper_->playForce(item, true, withOptions);
}

void KorvaneTV_DevicesAndMedia::stopMediaOnDevice(const Device& device)
{
    stopMediaOnDevice(device, false);
}

void KorvaneTV_DevicesAndMedia::stopMediaOnDevice(const Device& device, bool forceReset)
{
    if (!device || !wrapper_) {
        return;
    }
    const auto& family = KRVNReceiverFamily::traitsOfIgnoringCase(device->alias().value_or(""));
    // Families marked this way have no playback to end, so not even the renderer lookup is made.
    if (family.nothingToStop) {
        return;
    }
    const auto target = rendererDeviceOf(device);
    // The stop goes to that television's own renderer: whichever TV is selected (and
    // remembered for the next start) stays so.
    const auto renderer = wrapper_->rendererOfDeviceWithUUID(device->uuid().value_or(""));
    if (!renderer) {
        KRVNLog(this, "WARNING: no renderer drives \"{}\" (it is not among the detected devices); the stop goes to no TV",
                device->friendlyName().value_or("(null)"));
        return;
    }
    const bool current = renderer == wrapper_->currentMediaRenderer();
    renderer->stopRenderer();
    // The current television plays from the wrapper's playlist and any other from its renderer's
    // own. Emptying the right one keeps the stopped item from staying on as the current item.
    if (const auto playlist = current ? wrapper_->currentMediaPlaylist() : renderer->playlist()) {
        playlist->removeAllItems();
    }
    if (device->mrType() == KRVNMediaRendererTypeUPnP) {
        if (const auto media = std::dynamic_pointer_cast<KRVNMediaRenderer>(renderer)) {
            // Tells the renderer not to take up the stopped playback again; playMedia() puts
            // stop-retry back to false before it starts the next one.
            media->setStopRetry(true);
            media->setRetryFlag(false);
        }
    } else {
        if (device->mrType() == KRVNMediaRendererTypeChromecast) {
            drivers()->hlsStopScreenGrabbing();
            // Only Chromecast knows a forced reset: it ends the connection too, where a plain stop
            // leaves it open. For other devices the argument has no effect.
            if (forceReset) {
                drivers()->chromecastDisconnect(target);
            }
        } else if (family.receiverApp == KRVNReceiverFamily::ReceiverApp::LG) {
            serviceManager().refresh();
            drivers()->lgStopMediaOnDevice(target);
        }
    }
    // Asked for every device and outside the branches above, because a television driven as UPnP
    // can also be one that the LG driver knows and has to be told that play stopped.
    if (drivers()->lgIsLGTVWSDevice(target)) {
        drivers()->lgPlayStopped(target);
    }
}

void KorvaneTV_DevicesAndMedia::mirrorStreamDidEnd()
{
    // Whichever road opened them (a DLNA renderer, a Fire TV, Roku, Samsung or LG receiver),
    // the session's contexts end with its stream; a renderer made afresh meanwhile for the
    // same television does not keep them alive.
    const size_t closed = KRVNHLSClient::sharedClient().closeMirrorContexts();
    KRVNLog(this, "The mirror stream has ended; {} mirror stream context(s) closed", closed);
}

void KorvaneTV_DevicesAndMedia::stopMediaOnCurrentDevice()
{
    if (!wrapper_) {
        return;
    }
    // Goes through the wrapper to whichever television is current and calls no receiver driver,
    // unlike stopMediaOnDevice(), which picks the steps by device type.
    wrapper_->stop();
    if (const auto playlist = wrapper_->currentMediaPlaylist()) {
        playlist->removeAllItems();
    }
    if (const auto renderer = currentRenderer()) {
        renderer->setStopRetry(true);
        renderer->setRetryFlag(false);
    }
}

void KorvaneTV_DevicesAndMedia::pauseMediaOnDevice(const Device& device)
{
    if (!device) {
        return;
    }
    const auto switches = features();
    const auto target = rendererDeviceOf(device);
    const KRVNMediaRendererType kind = device->mrType();
    // A driver is used only when its switch is on and the device is of its type. If either is
    // missing, the request falls through to the wrapper at the end, so a Roku with its switch off
    // is handled like an ordinary renderer.
    if (switches && switches->CHROMECAST_SUPPORT() && kind == KRVNMediaRendererTypeChromecast) {
        drivers()->chromecastPause();
    } else if (switches && switches->ROKU_SUPPORT() && kind == KRVNMediaRendererTypeRoku) {
        drivers()->rokuPauseMediaOnDevice(target);
    } else if (switches && (switches->SAMSUNGNATIVE_SUPPORT() || switches->LGNATIVE_SUPPORT())
               && kind == KRVNMediaRendererTypeNativeApp) {
        // The two native families share one device type, so the alias decides between them, and
        // whatever is not LG goes to the Samsung driver.
        if (KRVNReceiverFamily::traitsOf(device->alias()).receiverApp == KRVNReceiverFamily::ReceiverApp::LG) {
            drivers()->lgPauseMediaOnDevice(target);
        } else {
            drivers()->samsungPauseMediaOnDevice(target);
        }
    } else if (makeCurrent(device)) {
        // The drivers above are sent a pause, while this road toggles. It also leaves the device
        // selected as the current one; the successful makeCurrent() guarantees that the wrapper
        // exists.
        wrapper_->togglePause();
    }
}

void KorvaneTV_DevicesAndMedia::seekMedia(const std::string& media, const Device& OnDevice, double atPosition)
{
    (void)media;
    if (!OnDevice) {
        return;
    }
    const auto switches = features();
    const auto target = rendererDeviceOf(OnDevice);
    const KRVNMediaRendererType kind = OnDevice->mrType();
    // Receivers take whole seconds; a position before the start is the start.
    const auto seconds = static_cast<uint64_t>(std::isfinite(atPosition) && atPosition > 0 ? atPosition : 0);
    if (switches && switches->CHROMECAST_SUPPORT() && kind == KRVNMediaRendererTypeChromecast) {
        // This driver takes the position as given, fraction included. For 75.9 the other receivers
        // get 75, and for a negative or non-finite position they get 0.
        drivers()->chromecastSeekToPosition(atPosition);
    } else if (switches && switches->ROKU_SUPPORT() && kind == KRVNMediaRendererTypeRoku) {
        drivers()->rokuSeekMedia(seconds, target);
    } else if (switches && (switches->SAMSUNGNATIVE_SUPPORT() || switches->LGNATIVE_SUPPORT())
               && kind == KRVNMediaRendererTypeNativeApp) {
        if (KRVNReceiverFamily::traitsOfIgnoringCase(OnDevice->alias().value_or("")).receiverApp ==
            KRVNReceiverFamily::ReceiverApp::LG) {
            drivers()->lgSeekMedia(seconds, target);
        } else {
            drivers()->samsungSeekMedia(seconds, target);
        }
    } else if (wrapper_) {
        // Cleared so that reaching the end again after the seek counts as a new completion.
        changePlaybackCompleted(false);
        wrapper_->seek(atPosition);
    }
}

void KorvaneTV_DevicesAndMedia::setVolume(float volume)
{
    if (const auto renderer = currentRenderer()) {
        renderer->setVolume(volume);
    }
}

void KorvaneTV_DevicesAndMedia::setMute(bool mute)
{
    const auto renderer = currentRenderer();
    // The task only toggles, so the wanted value is compared with the current one first. Without
    // the test, asking for mute on a muted television would switch the sound on.
    if (renderer && renderer->mute() != mute) {
        renderer->taskManager()->addToggleMuteTask();
    }
}

void KorvaneTV_DevicesAndMedia::volumeForDevice(const Device& device)
{
    (void)device;
    if (const auto renderer = currentRenderer()) {
        renderer->taskManager()->addChangeVolumeTask(0.4f);
    }
}

void KorvaneTV_DevicesAndMedia::refreshDevices()
{
    serviceManager().refreshDevices();
}

void KorvaneTV_DevicesAndMedia::lookForKnownDevices()
{
    serviceManager().lookForKnownDevices();
}

void KorvaneTV_DevicesAndMedia::resetRenderer()
{
    if (wrapper_) {
        wrapper_->resetRenderer();
    }
}

void KorvaneTV_DevicesAndMedia::terminateAllServices()
{
    facade().terminateAllServices();
}

// ---------------------------------------------------------------------------------------
// Receiver applications

void KorvaneTV_DevicesAndMedia::installRokuPlayerOnDevice(const Device& device)
{
    const auto switches = features();
    if (device && switches && switches->ROKU_SUPPORT() && device->mrType() == KRVNMediaRendererTypeRoku) {
        drivers()->rokuInstallPlayerOnDevice(rendererDeviceOf(device));
    }
}

bool KorvaneTV_DevicesAndMedia::isRokuWithLimitedAccess(const Device& device)
{
    const auto switches = features();
    // The tests run from left to right, so the driver is asked only about a Roku with the switch
    // on. False for any other device means that the question does not apply.
    return device && switches && switches->ROKU_SUPPORT() && device->mrType() == KRVNMediaRendererTypeRoku
           && drivers()->rokuIsLimitedAccess(rendererDeviceOf(device));
}

void KorvaneTV_DevicesAndMedia::installSamsungNativeAppOnDevice(const Device& device)
{
    const auto switches = features();
    if (switches && switches->SAMSUNGNATIVE_SUPPORT()) {
        drivers()->samsungInstallSamsungAppOnDevice(rendererDeviceOf(device));
    }
}

void KorvaneTV_DevicesAndMedia::launchLGAppstoreIfNotInstalled(const std::string& host)
{
    drivers()->lgLaunchAppStoreIfNotInstalled(host);
}

// Asks the family's driver first, because support differs between models, and falls back to a rule
// by type when the driver has no answer.
bool KorvaneTV_DevicesAndMedia::doesSupportCMAF(const Device& device)
{
    if (!device) {
        return false;
    }
    const auto cmaf = KRVNReceiverFamily::traitsOf(device->alias()).cmaf;
    if (cmaf == KRVNReceiverFamily::CMAFSource::LGDriver) {
        // The result is optional: an explicit false is returned as it is, and only a missing
        // answer goes on to the general rule at the end.
        if (const auto answer = drivers()->lgDoesSupportCMAF(device->host().value_or(""))) {
            return *answer;
        }
    }
    if (cmaf == KRVNReceiverFamily::CMAFSource::SamsungDriver) {
        // The UUID comes as an optional inside an optional. Both empty cases are folded into one,
        // and without a UUID the Samsung driver is not asked.
        const auto dlnaUUID = device->getDLNAUUID().value_or(std::nullopt);
        if (dlnaUUID) {
            if (const auto answer = drivers()->samsungDoesSupportCMAF(*dlnaUUID)) {
                return *answer;
            }
        }
    }
    // Reached when no driver gave an answer. An LG or Samsung device then counts as unsupported
    // unless its type is Chromecast.
    return device->mrType() == KRVNMediaRendererTypeChromecast || cmaf == KRVNReceiverFamily::CMAFSource::Always;
}
