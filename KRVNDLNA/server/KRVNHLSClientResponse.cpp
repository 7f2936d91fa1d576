/*
 * Feeds a remote HLS source to one HTTP connection as a body of unknown length, without blocking
 * the server's thread. readDataOfLength hands out what data_ holds, or answers empty and posts a
 * single read to the context's pull strand. didRead then stores the result and notifies the
 * connection, which can ask again. The mutex guards the buffer, the in-flight flag and the end
 * flag, which both sides use.
 */
#include "KRVNDLNA/server/KRVNHLSClientResponse.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHLSClientContext.h"
#include "KRVNDLNA/server/KRVNHLSStreamReader.h"
#include "KRVNDLNA/server/KRVNHTTPConnection.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"

#include <boost/asio/post.hpp>

std::shared_ptr<KRVNHLSClientResponse> KRVNHLSClientResponse::initWithClientContextID(
    const std::string& contextID, const std::shared_ptr<KRVNHTTPConnection>& forConnection, bool resetPostion)
{
    if (!forConnection) {
        return nullptr;
    }
    auto context = forConnection->server().hlsClient().contextWithID(contextID);
    if (!context) {
        return nullptr;
    }
    auto response = std::shared_ptr<KRVNHLSClientResponse>(new KRVNHLSClientResponse());
    response->connection_ = forConnection;
    response->clientContext_ = context;
    response->reader_ = context->streamReader();
    // Closing the context ends the television's connections to it.
    context->addConnection(forConnection);
    if (resetPostion) {
        response->reader_->resetConnection();
    }
    response->reader_->prebuffer();
    return response;
}

void KRVNHLSClientResponse::setOffset(uint64_t offset)
{
    std::lock_guard lock(mutex_);
    ofsetRequest_ = true;
    bytesToSkip_ = contentLength() - offset;
    initialOffset_ = offset;
}

// An empty answer means "nothing yet"; only isDone tells the end. With 500 bytes buffered and a
// length of 188, 188 go out and 312 stay in data_ for the next call, with no new read posted.
KRVNHTTPResponse::Bytes KRVNHLSClientResponse::readDataOfLength(size_t length)
{
    std::shared_ptr<KRVNHTTPConnection> connection;
    {
        std::lock_guard lock(mutex_);
        reqestedLenght_ = length;
        if (!data_.empty()) {
            Bytes piece;
            if (data_.size() <= length) {
                piece.swap(data_);
            } else {
                // The connection asks for less than before (a range's end): keep the rest.
                piece.assign(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(length));
                data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(length));
            }
            readData_ += piece.size();
            return piece;
        }
        // While a read is pending, further calls answer empty and rely on its notification, so
        // reads never pile up on the strand.
        if (ended_ || readInFlight_ || !reader_) {
            return {};
        }
        connection = connection_.lock();
        if (!connection) {
            return {};
        }
        readInFlight_ = true;
    }
    // The reader may wait for data: ask it on the context's pull strand.
    std::weak_ptr<KRVNHLSClientResponse> weak = weak_from_this();
    boost::asio::post(clientContext_->pullExecutor(), [weak, reader = reader_, length] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        bool answered = false;
        // The callback captures answered and self by reference, so it has to run before this call
        // returns; the check below depends on that too.
        reader->readDataOfLength(length, [&](Bytes data) {
            answered = true;
            self->didRead(std::move(data));
        });
        if (!answered) {
            // A stopped reader answers nothing: the connection idles until the television
            // gives up or the closed context ends it.
            std::lock_guard lock(self->mutex_);
            self->readInFlight_ = false;
        }
    });
    return {};
}

// Runs on the pull strand. Empty data ends the stream only if the reader is at its end; otherwise
// it just clears the way for another read.
void KRVNHLSClientResponse::didRead(Bytes data)
{
    std::shared_ptr<KRVNHTTPConnection> connection;
    {
        std::lock_guard lock(mutex_);
        readInFlight_ = false;
        if (data.empty()) {
            ended_ = reader_->isAtEnd();
        } else {
            data_.insert(data_.end(), data.begin(), data.end());
        }
        connection = connection_.lock();
    }
    // Notified after the lock is released: mutex_ isn't recursive, and a connection that reads
    // again from this call would deadlock on it.
    if (connection) {
        connection->responseHasAvailableData(this);
    }
}

// Both conditions count, because the end may be known while the last bytes still wait in data_.
bool KRVNHLSClientResponse::isDone() const
{
    std::lock_guard lock(mutex_);
    return ended_ && data_.empty();
}

KRVNHTTPResponse::Fields KRVNHLSClientResponse::httpHeaders() const
{
    if (!clientContext_) {
        return {};
    }
    return {{"Content-type", clientContext_->httpContentType()},
            {"contentFeatures.dlna.org", clientContext_->contentFeatures()},
            {"Cache-Control", "no-store, no-cache, must-revalidate"}};
}

// From here on no new read is posted, and one already under way notifies nobody.
void KRVNHLSClientResponse::connectionDidClose()
{
    std::lock_guard lock(mutex_);
    connection_.reset();
}
