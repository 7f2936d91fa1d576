/*
 * Answers a request for a wrapped HLS URL by fetching the remote resource in the background and
 * serving its body from memory. The factory refuses URLs this process did not wrap, then starts
 * the fetch. When it ends, didFetch stores the outcome, marks the response finished and wakes the
 * connection, which can then read status, headers and body pieces. The mutex guards the result,
 * the read offset and the connection pointer, since fetch and connection may run on different
 * threads.
 */
#include "KRVNDLNA/server/KRVNCCHLSProxyResponse.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/HLSm3u8Proxy.h"
#include "KRVNDLNA/server/KRVNHTTPConnection.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"

#include <algorithm>

std::shared_ptr<KRVNCCHLSProxyResponse> KRVNCCHLSProxyResponse::initWithEncodedURL(
    const std::string& encodedURL, const std::shared_ptr<KRVNHTTPConnection>& forConnection, bool)
{
    if (!forConnection) {
        return nullptr;
    }
    const auto remote = HLSm3u8Proxy::decodeTORemoteURL(encodedURL);
    if (!remote) {
        KRVNLog(KRVNLogClass<KRVNCCHLSProxyResponse>(), "WARNING: {} carries no remote URL; refused", encodedURL);
        return nullptr;
    }
    if (!HLSm3u8Proxy::isWrappedURL(*remote)) {
        KRVNLog(KRVNLogClass<KRVNCCHLSProxyResponse>(), "WARNING: {} was not wrapped by this program; refused", *remote);
        return nullptr;
    }
    const auto serverURL = forConnection->server().serverURL();
    if (!serverURL) {
        KRVNLog(KRVNLogClass<KRVNCCHLSProxyResponse>(), "ERROR: the server has no URL to wrap with");
        return nullptr;
    }
    auto response = std::shared_ptr<KRVNCCHLSProxyResponse>(new KRVNCCHLSProxyResponse());
    response->connection_ = forConnection;
    response->encodedURL_ = encodedURL;
    std::weak_ptr<KRVNCCHLSProxyResponse> weak = response;
    // The callback holds a weak pointer, so a fetch that ends after the response was dropped does
    // nothing. The connection and URL are set beforehand because the callback may run on another
    // thread.
    HLSProxyDataProvider::proxyURL(encodedURL, *serverURL, [weak](HLSProxyDataProvider::Result result) {
        if (auto self = weak.lock()) {
            self->didFetch(std::move(result));
        }
    });
    return response;
}

void KRVNCCHLSProxyResponse::didFetch(HLSProxyDataProvider::Result result)
{
    std::shared_ptr<KRVNHTTPConnection> connection;
    {
        std::lock_guard lock(mutex_);
        if (result.status == 0) {
            status_ = 502; // no answer from the origin
        } else if (result.ok()) {
            status_ = 200;
            data_ = std::move(result.body);
            contentType_ = result.contentType;
        } else {
            // A 404 stays a 404, while a status that is neither ok nor within 400 to 599 becomes
            // 502.
            status_ = result.status >= 400 && result.status <= 599 ? result.status : 502;
        }
        connection = connection_.lock();
    }
    // Set only after the fields are stored, so whoever sees the head released finds them filled.
    // The connection is called without the lock, as it may call the getters, which take the same
    // non-recursive mutex.
    finished_.store(true);
    if (connection) {
        connection->responseHasAvailableData(this);
    }
}

int KRVNCCHLSProxyResponse::status() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

uint64_t KRVNCCHLSProxyResponse::contentLength() const
{
    std::lock_guard lock(mutex_);
    return data_.size();
}

uint64_t KRVNCCHLSProxyResponse::offset() const
{
    std::lock_guard lock(mutex_);
    return offset_;
}

void KRVNCCHLSProxyResponse::setOffset(uint64_t offset)
{
    std::lock_guard lock(mutex_);
    // Keeps offset_ within the body; otherwise the subtraction in readDataOfLength would wrap
    // around.
    offset_ = std::min<uint64_t>(offset, data_.size());
}

KRVNHTTPResponse::Bytes KRVNCCHLSProxyResponse::readDataOfLength(size_t length)
{
    std::lock_guard lock(mutex_);
    // With a 10-byte body, offset 8 and length 4, this gives 2 bytes, and the next read gives
    // none.
    const uint64_t count = std::min<uint64_t>(length, data_.size() - offset_);
    Bytes piece(data_.begin() + static_cast<std::ptrdiff_t>(offset_),
                data_.begin() + static_cast<std::ptrdiff_t>(offset_ + count));
    offset_ += count;
    return piece;
}

bool KRVNCCHLSProxyResponse::isDone() const
{
    std::lock_guard lock(mutex_);
    // Before the fetch ends the empty body would already satisfy the offset test, hence the
    // finished_ check.
    return finished_.load() && offset_ >= data_.size();
}

KRVNHTTPResponse::Fields KRVNCCHLSProxyResponse::httpHeaders() const
{
    std::lock_guard lock(mutex_);
    if (contentType_.empty()) {
        return {};
    }
    return {{"Content-type", contentType_}};
}

void KRVNCCHLSProxyResponse::connectionDidClose()
{
    std::lock_guard lock(mutex_);
    connection_.reset();
}
