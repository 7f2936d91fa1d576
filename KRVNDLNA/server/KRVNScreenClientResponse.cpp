#include "KRVNDLNA/server/KRVNScreenClientResponse.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHTTPConnection.h"
#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"
#include "KRVNDLNA/server/KRVNHTTPHeaderPolicy.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/server/KRVNScreenStreamReader.h"

#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

std::shared_ptr<KRVNScreenClientResponse> KRVNScreenClientResponse::initWithClientContextID(
    const std::string& contextID, const std::shared_ptr<KRVNHTTPConnection>& forConnection, bool resetPostion)
{
    if (!forConnection) {
        return nullptr;
    }
    KRVNHTTPServer& server = forConnection->server();
    auto context = server.hlsClient().contextWithID(contextID);
    if (!context) {
        return nullptr;
    }
    auto response = std::shared_ptr<KRVNScreenClientResponse>(new KRVNScreenClientResponse());
    response->connection_ = forConnection;
    response->contextID_ = contextID;
    response->context_ = context;
    response->policy_ = server.headerPolicy();
    response->devices_ = server.devices();
    // Decided once: a body's framing cannot change while it is being sent.
    response->chunked_ = response->policy_->isMirrorChunked(response->devices_->currentAlias());
    context->addConnection(forConnection);
    response->reader_ = KRVNScreenStreamReader::initwithContext(context);
    response->reader_->setStreamSource(server.delegate());
    if (resetPostion) {
        response->reader_->resetStream();
    }
    context->addReader(response);
    return response;
}

KRVNScreenClientResponse::~KRVNScreenClientResponse() = default;

KRVNHTTPResponse::Bytes KRVNScreenClientResponse::processTSFrame(const uint8_t* packet)
{
    Bytes unit(192, 0);
    std::copy(packet, packet + 188, unit.begin() + 4);
    return unit;
}

KRVNHTTPResponse::Bytes KRVNScreenClientResponse::toSonyFraming(const Bytes& data)
{
    Bytes out;
    const size_t packets = data.size() / 188;
    out.reserve(packets * 192);
    for (size_t i = 0; i < packets; ++i) {
        const Bytes unit = processTSFrame(data.data() + i * 188);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

std::shared_ptr<KRVNHTTPConnection> KRVNScreenClientResponse::connection() const
{
    std::lock_guard lock(mutex_);
    return connection_.lock();
}

KRVNHTTPResponse::Bytes KRVNScreenClientResponse::readDataOfLength(size_t length)
{
    auto connection = this->connection();
    if (!connection) {
        return {};
    }
    bool joining = false;
    Bytes available = context_->availableDataForConnection(*connection, length, &joining);
    if (!available.empty()) {
        return available;
    }
    if (joining && !keyFrameRequested_.exchange(true)) {
        // This connection joined the running stream: the engine makes a key frame for it now
        // instead of leaving it waiting for the next one.
        reader_->requestKeyFrame();
    }
    if (pullInFlight_.exchange(true)) {
        return {}; // the pull under way wakes the connection
    }
    std::weak_ptr<KRVNScreenClientResponse> weak = weak_from_this();
    const bool asked = reader_->readDataOfLength(length, [weak, context = context_](Bytes data, bool sonyFraming) {
        if (auto self = weak.lock()) {
            self->didReceive(std::move(data), sonyFraming);
        } else if (!data.empty()) {
            // The bytes have left the engine for the context's store: a response that ended
            // meanwhile (its television went) must not take them along, or every other reader
            // of the store would miss them (a key frame made for a joining one among them).
            store(*context, data, sonyFraming, nullptr);
        }
    });
    if (!asked) {
        KRVNLog(this, "WARNING: no stream source for context {}", contextID_);
    }
    return {};
}

void KRVNScreenClientResponse::didReceive(Bytes data, bool sonyFraming)
{
    // On the pull strand.
    if (data.empty()) {
        // Nothing now: the next pull follows after a pause, so an empty source is not
        // asked in a tight loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
        store(*context_, data, sonyFraming, this);
    }
    pullInFlight_.store(false);
    wake();
}

void KRVNScreenClientResponse::store(KRVNHLSClientContext& context, const Bytes& data, bool sonyFraming,
                                     const KRVNScreenClientResponse* puller)
{
    context.putData(sonyFraming ? toSonyFraming(data) : data);
    // The bytes are every reader's: another response of the same context that waits at the
    // live edge sends them now, not when its own pull (queued behind this one on the
    // context's strand) brings the frame after them.
    for (const auto& other : context.readers()) {
        if (other.get() != puller) {
            other->wake();
        }
    }
}

void KRVNScreenClientResponse::wake()
{
    if (auto connection = this->connection()) {
        connection->responseHasAvailableData(this);
    }
}

bool KRVNScreenClientResponse::isDone() const
{
    if (!policy_->mirrorEndsWhenIdle(devices_->currentAlias()) || !reader_->isIdle()) {
        return false;
    }
    if (!loggedDone_.exchange(true)) {
        KRVNLog(this, "Stopped mirroring called return isDone as YES");
    }
    return true;
}

KRVNHTTPResponse::Fields KRVNScreenClientResponse::httpHeaders() const
{
    Fields fields{{"Content-type", context_->httpContentType()}};
    if (policy_->mirrorSendsContentFeatures(devices_->currentAlias())) {
        fields.emplace_back("contentFeatures.dlna.org", "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000");
    }
    fields.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate");
    return fields;
}

void KRVNScreenClientResponse::connectionDidClose()
{
    std::lock_guard lock(mutex_);
    connection_.reset();
}
