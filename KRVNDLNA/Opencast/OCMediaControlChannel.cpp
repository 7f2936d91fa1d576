/*
 * Writes media requests as JSON and folds incoming texts into status snapshots. Every request
 * passes through send(), which numbers it, adds the session id of the current status and chooses
 * the route. didReceiveTextMessage() builds a new snapshot, publishes it under mutex_, settles a
 * waiting LOAD and then calls the delegate with the lock released. Most requests need a status
 * first, so a fresh channel starts with requestStatus() or requestStatusForID().
 */
#include "KRVNDLNA/Opencast/OCMediaControlChannel.h"

#include "KRVNDLNA/Opencast/OCDeviceManager.h"
#include "KRVNDLNA/Opencast/OCJsonValues.h"
#include "KRVNDLNA/Opencast/OCMediaControlChannelDelegate.h"
#include "KRVNDLNA/Opencast/OCNamespaces.h"

#include <algorithm>
#include <limits>

using Values = OCJsonValues;

OCMediaControlChannel::OCMediaControlChannel()
    : OCCastChannel(OCNamespaces::kMedia)
{
}

// The channel holds its delegate weakly: the result is null once the owner is gone, and otherwise
// keeps it alive while the caller uses it.
std::shared_ptr<OCMediaControlChannelDelegate> OCMediaControlChannel::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void OCMediaControlChannel::setDelegate(std::weak_ptr<OCMediaControlChannelDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<const OCMediaStatus> OCMediaControlChannel::mediaStatus() const
{
    std::lock_guard lock(mutex_);
    return mediaStatus_;
}

std::shared_ptr<const OCMediaInformation> OCMediaControlChannel::mediaInformation() const
{
    std::lock_guard lock(mutex_);
    return mediaInformation_;
}

// Does not advance between reports: it stays at the last position received.
double OCMediaControlChannel::approximateStreamPosition() const
{
    std::lock_guard lock(mutex_);
    return currentStreamPosition_;
}

int32_t OCMediaControlChannel::supportedMediaCommands() const
{
    std::lock_guard lock(mutex_);
    return supportedMediaCommands_;
}

// Only LOADs enter the map, so other requests awaiting an answer are not counted.
size_t OCMediaControlChannel::pendingRequestCount() const
{
    std::lock_guard lock(mutex_);
    return pendingRequests_.size();
}

int64_t OCMediaControlChannel::send(nlohmann::json request, bool needsStatus, const char* protocolNamespace,
                                    bool platformEndpoints)
{
    // Taken once, so the test and the session id below use the same snapshot even if a new text
    // arrives meanwhile.
    const auto status = mediaStatus();
    if (needsStatus && !status) {
        return -1;
    }
    const bool load = request["type"] == "LOAD";
    const int64_t id = generateRequestID();
    request["requestId"] = id;
    // Session id 0 is sent only by requests that can do without a status; the others have already
    // returned -1.
    if (!load) {
        request["mediaSessionId"] = status ? status->mediaSessionID() : 0;
    }
    // A request that cannot be turned into text also answers -1, though its id has been drawn by
    // then.
    const auto text = OCDeviceManager::convert2Json(request);
    if (!text) {
        return -1;
    }
    // Registered before sending, because the answer is read on another thread and could otherwise
    // arrive before its entry exists.
    if (load) {
        std::lock_guard lock(mutex_);
        pendingRequests_[id] = "LOAD";
    }
    if (!protocolNamespace) {
        sendTextMessage(*text);
    } else if (const auto manager = deviceManager()) {
        // The default ids go with the volume requests on the receiver namespace; APP_UPDATE
        // messages keep this channel's own ids.
        manager->sendTextMessage(*text, protocolNamespace,
                                 platformEndpoints ? OCNamespaces::kDefaultSourceId : sourceId(),
                                 platformEndpoints ? OCNamespaces::kDefaultDestinationId : destinationId());
    }
    return id;
}

nlohmann::json OCMediaControlChannel::dictionaryFromMediaInformation(const OCMediaInformation& media)
{
    // Null custom data is sent as an empty object, so the receiver never sees null there.
    return {
        {"contentId", media.contentID()},
        {"streamType", media.streamType()},
        {"contentType", media.contentType()},
        {"metadata", nlohmann::json::object()},
        {"streamDuration", media.streamDuration()},
        {"customData", media.customData().is_null() ? nlohmann::json::object() : media.customData()},
    };
}

// Needs a status although a LOAD carries no session id, so it answers -1 until a first status has
// been received or adopted.
int64_t OCMediaControlChannel::loadMedia(const OCMediaInformation& media, bool autoplay, double playPosition)
{
    return send({{"type", "LOAD"},
                 {"media", dictionaryFromMediaInformation(media)},
                 {"autoplay", autoplay},
                 {"currentTime", playPosition}},
                true);
}

int64_t OCMediaControlChannel::play()
{
    return send({{"type", "PLAY"}}, true);
}

int64_t OCMediaControlChannel::pause()
{
    return send({{"type", "PAUSE"}}, true);
}

int64_t OCMediaControlChannel::stop()
{
    return send({{"type", "STOP"}}, true);
}

int64_t OCMediaControlChannel::seekToTimeInterval(double position)
{
    return send({{"type", "SEEK"}, {"currentTime", position}}, true);
}

int64_t OCMediaControlChannel::setStreamVolume(float level)
{
    // The volume is set through the receiver namespace, yet the request still needs a media status
    // and carries its session id, like everything but a LOAD.
    return send({{"type", "SET_VOLUME"}, {"volume", {{"level", level}}}}, true, OCNamespaces::kReceiver, true);
}

int64_t OCMediaControlChannel::setStreamMuted(bool muted)
{
    return send({{"type", "SET_VOLUME"}, {"volume", {{"muted", muted}}}}, true, OCNamespaces::kReceiver, true);
}

int64_t OCMediaControlChannel::requestStatus()
{
    return send({{"type", "GET_STATUS"}}, false);
}

int64_t OCMediaControlChannel::requestStatusForID(std::shared_ptr<const OCMediaStatus> status)
{
    {
        // The inner scope releases mutex_ before requestStatus(), whose send() locks it again;
        // holding it would deadlock, as the mutex is not recursive.
        std::lock_guard lock(mutex_);
        mediaStatus_ = std::move(status);
    }
    return requestStatus();
}

int64_t OCMediaControlChannel::sendAppDetails(const nlohmann::json& details)
{
    return send({{"type", "APP_UPDATE"}, {"appDetails", details}}, true, OCNamespaces::kAppStatus);
}

void OCMediaControlChannel::sendStop()
{
    // Needs no status, so it can go out before the receiver has reported anything.
    send({{"type", "APP_UPDATE"}, {"stop", 1}}, false, OCNamespaces::kAppStatus);
}

void OCMediaControlChannel::sendKill()
{
    send({{"type", "APP_UPDATE"}, {"kill", 1}}, false, OCNamespaces::kAppStatus);
}

void OCMediaControlChannel::didConnect() {}

// Any non-empty JSON object is read as a status, and its type matters only for the LOAD
// bookkeeping and the delegate calls. Text that is not an object, or is empty, changes nothing.
void OCMediaControlChannel::didReceiveTextMessage(const std::string& text)
{
    const auto message = Values::parseObject(text);
    if (!message || message->empty()) {
        return;
    }
    const int64_t requestId = Values::integer(Values::member(*message, "requestId")).value_or(0);
    const std::string type = Values::text(Values::member(*message, "type")).value_or("");
    const auto* statuses = Values::member(*message, "status");
    // Only the first status entry is read. Without one, entry is null and every lookup through it
    // falls back to its default.
    const nlohmann::json* entry = statuses && statuses->is_array() && !statuses->empty() ? &(*statuses)[0] : nullptr;
    const auto* media = Values::member(entry, "media");

    // The item's fields persist between texts: each is replaced only when a usable value arrives,
    // so a status without "media" keeps describing the same item.
    if (const auto contentId = Values::text(Values::member(media, "contentId"))) {
        contentID_ = *contentId;
    }
    if (const auto streamType = Values::integer(Values::member(media, "streamType")).value_or(0); streamType != 0) {
        streamType_ = streamType;
    }
    if (const auto contentType = Values::text(Values::member(media, "contentType"))) {
        contentType_ = *contentType;
    }
    // An explicit null counts as present here and clears the stored metadata.
    if (const auto* metadata = Values::member(media, "metadata")) {
        metadata_ = *metadata;
    }
    // A missing, null or zero duration keeps the last one: after 120, a status reporting 0 still
    // gives 120.
    if (const auto* duration = Values::member(media, "duration"); !(duration && duration->is_null())) {
        if (const double value = Values::number(duration).value_or(0); value != 0) {
            streamDuration_ = value;
        }
    }
    // New records are built for each text, so a caller holding an earlier snapshot never sees it
    // change.
    auto information =
        std::make_shared<const OCMediaInformation>(contentID_, streamType_, contentType_, metadata_, streamDuration_,
                                                   customData_);
    auto status = std::make_shared<OCMediaStatus>(
        Values::integer(Values::member(entry, "mediaSessionId")).value_or(0), information);
    const auto* currentTime = Values::member(entry, "currentTime");
    status->setStreamPosition(Values::toFloat(Values::number(currentTime).value_or(0)));
    status->setPlaybackRate(Values::toFloat(Values::number(Values::member(entry, "playbackRate")).value_or(0)));
    status->setPlayerState(
        OCMediaStatus::playerStateFromName(Values::text(Values::member(entry, "playerState")).value_or("")));
    status->setIdleReason(
        OCMediaStatus::idleReasonFromName(Values::text(Values::member(entry, "idleReason")).value_or("")));
    const auto* volume = Values::member(entry, "volume");
    status->setVolume(Values::toFloat(Values::number(Values::member(volume, "level")).value_or(0)));
    status->setIsMuted(Values::boolean(Values::member(volume, "muted")).value_or(false));
    const int64_t commands = Values::integer(Values::member(entry, "supportedMediaCommands")).value_or(0);

    bool loaded = false;
    bool loadFailed = false;
    {
        std::lock_guard lock(mutex_);
        mediaInformation_ = information;
        mediaStatus_ = status;
        // An explicit null keeps the last position, while a missing currentTime resets it: from
        // 42.5, null leaves 42.5 and absence gives 0.
        if (!(currentTime && currentTime->is_null())) {
            currentStreamPosition_ = Values::number(currentTime).value_or(0);
        }
        // Clamped before narrowing, so a mask of 3000000000 becomes 2147483647 instead of wrapping
        // negative.
        supportedMediaCommands_ = static_cast<int32_t>(std::clamp<int64_t>(
            commands, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
        // A LOAD is answered once: its entry goes with its answer.
        const auto pending = pendingRequests_.find(requestId);
        if (pending != pendingRequests_.end() && pending->second == "LOAD") {
            loaded = type == "MEDIA_STATUS";
            loadFailed = type == "LOAD_FAILED";
            // Another type bearing the same id leaves the LOAD waiting for its real answer.
            if (loaded || loadFailed) {
                pendingRequests_.erase(pending);
            }
        }
    }
    // mutex_ is free by now: delegate() takes it, and so do the getters and requests a delegate
    // may call from its callbacks.
    const auto delegate = this->delegate();
    if (!delegate) {
        return;
    }
    // The order is load result, status update, request completion. A LOAD answered by MEDIA_STATUS
    // gives all three calls; one answered by LOAD_FAILED gives only the error.
    if (loaded) {
        delegate->mediaControlChannelDidCompleteLoadWithSessionID(*this, status->mediaSessionID());
    } else if (loadFailed) {
        delegate->mediaControlChannelDidFailToLoadMediaWithError(*this, {kLoadFailedDomain, -1, "Failed to load media"});
    }
    if (type == "MEDIA_STATUS") {
        delegate->mediaControlChannelDidUpdateStatus(*this);
        delegate->mediaControlChannelRequestDidCompleteWithID(*this, requestId);
    }
}
