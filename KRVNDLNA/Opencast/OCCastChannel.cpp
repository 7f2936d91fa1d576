/*
 * Keeps the ids, the weak connection reference and the request counter of one namespace channel
 * and turns a send into a call on the connection, with one mutex held just long enough to copy or
 * replace a value and an atomic counter that needs no lock.
 */
#include "KRVNDLNA/Opencast/OCCastChannel.h"

#include "KRVNDLNA/Opencast/OCDeviceManager.h"
#include "KRVNDLNA/Opencast/OCNamespaces.h"

#include <utility>

OCCastChannel::OCCastChannel(std::string protocolNamespace)
    : protocolNamespace_(std::move(protocolNamespace))
    , sourceId_(OCNamespaces::kDefaultSourceId)
    , destinationId_(OCNamespaces::kDefaultDestinationId)
{
}

OCCastChannel::~OCCastChannel() = default;

std::string OCCastChannel::sourceId() const
{
    std::lock_guard lock(mutex_);
    return sourceId_;
}

void OCCastChannel::setSourceId(std::string value)
{
    std::lock_guard lock(mutex_);
    sourceId_ = std::move(value);
}

std::string OCCastChannel::destinationId() const
{
    std::lock_guard lock(mutex_);
    return destinationId_;
}

void OCCastChannel::setDestinationId(std::string value)
{
    std::lock_guard lock(mutex_);
    destinationId_ = std::move(value);
}

std::shared_ptr<OCDeviceManager> OCCastChannel::deviceManager() const
{
    std::lock_guard lock(mutex_);
    return deviceManager_.lock();
}

void OCCastChannel::setDeviceManager(std::weak_ptr<OCDeviceManager> manager)
{
    std::lock_guard lock(mutex_);
    deviceManager_ = std::move(manager);
}

int64_t OCCastChannel::generateRequestID()
{
    // fetch_add returns the value before the increment: with the counter at 1 the caller gets 1
    // and 2 is left, so concurrent callers get different ids.
    return nextRequestID_.fetch_add(1);
}

nlohmann::json OCCastChannel::generateRequestNumber()
{
    return generateRequestID();
}

bool OCCastChannel::sendTextMessage(const std::string& text)
{
    // The strong reference keeps the connection alive during the call. Each accessor locks for
    // itself, so no lock is held while the connection runs.
    const auto manager = deviceManager();
    if (!manager) {
        return false;
    }
    return manager->sendTextMessage(text, protocolNamespace_, sourceId(), destinationId());
}

void OCCastChannel::didConnect() {}

void OCCastChannel::didDisconnect() {}

void OCCastChannel::didReceiveTextMessage(const std::string& text)
{
    (void)text;
}
