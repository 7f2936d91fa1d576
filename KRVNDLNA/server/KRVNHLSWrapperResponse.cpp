/*
 * Serves the filtered playlist of a client context as a response body. The text is copied once,
 * when the response is made, so a playlist loaded later does not change it; offset_ then walks
 * through that copy, guarded by mutex_ in each call.
 */
#include "KRVNDLNA/server/KRVNHLSWrapperResponse.h"

#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHLSClientContext.h"
#include "KRVNDLNA/server/KRVNHTTPConnection.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"

#include <algorithm>

std::shared_ptr<KRVNHLSWrapperResponse> KRVNHLSWrapperResponse::initWithClientContextID(
    const std::string& contextID, const std::shared_ptr<KRVNHTTPConnection>& forConnection, bool)
{
    if (!forConnection) {
        return nullptr;
    }
    auto context = forConnection->server().hlsClient().contextWithID(contextID);
    if (!context) {
        return nullptr;
    }
    auto response = std::shared_ptr<KRVNHLSWrapperResponse>(new KRVNHLSWrapperResponse());
    response->connection_ = forConnection;
    response->clientContext_ = context;
    // A context without a playlist gives an empty document, which isDone reports as finished at
    // once.
    if (const auto playlist = context->playlist()) {
        const std::string text = playlist->filteredString();
        response->document_.assign(text.begin(), text.end());
    }
    return response;
}

uint64_t KRVNHLSWrapperResponse::offset() const
{
    std::lock_guard lock(mutex_);
    return offset_;
}

void KRVNHLSWrapperResponse::setOffset(uint64_t offset)
{
    std::lock_guard lock(mutex_);
    // The clamp keeps offset_ within the document, so the subtraction in readDataOfLength cannot
    // wrap.
    offset_ = std::min<uint64_t>(offset, document_.size());
}

KRVNHTTPResponse::Bytes KRVNHLSWrapperResponse::readDataOfLength(size_t length)
{
    std::lock_guard lock(mutex_);
    // With 100 bytes and offset 90, a request for 64 gets the last 10; at the end the piece is
    // empty.
    const uint64_t count = std::min<uint64_t>(length, document_.size() - offset_);
    Bytes piece(document_.begin() + static_cast<std::ptrdiff_t>(offset_),
                document_.begin() + static_cast<std::ptrdiff_t>(offset_ + count));
    offset_ += count;
    return piece;
}

bool KRVNHLSWrapperResponse::isDone() const
{
    std::lock_guard lock(mutex_);
    return offset_ >= document_.size();
}

void KRVNHLSWrapperResponse::connectionDidClose()
{
    std::lock_guard lock(mutex_);
    connection_.reset();
}
