/*
 * Streams live fragments to a connection as scrambled frames, pulling one fragment at a time. A
 * read that finds no frame posts a request to the pull threads; the delegate's block delivers the
 * fragment to didReceiveFragment, which builds the frame and wakes the connection to read again.
 * Reads then hand the frame out in pieces until it is used up, and the next read starts the cycle
 * anew. The mutex guards the frame and the request flags, and is released before calls that may
 * lead back into the response.
 */
#include "KRVNDLNA/server/KRVNCMAFResponse.h"

#include "KRVNCommon/KRVNIOThreadPool.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNHTTPConnection.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNModel/KorvaneTVDelegate.h"
#include "platform/UserDefaults.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>

namespace {

// The threads on which the responses ask the engine for fragments. The engine may hold a
// request while it waits for its muxer, so these are never the server's I/O threads.
// Never destroyed: a request may still run while the process exits.
KRVNIOThreadPool& pullThreads()
{
    static auto* pool = new KRVNIOThreadPool(4, "KRVNCMAFPull");
    return *pool;
}

void putLE(uint8_t* out, uint64_t value, int bytes)
{
    // Least significant byte first: 0x0102 written with 4 bytes becomes 02 01 00 00.
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A stable number for a peer address (FNV-1a), so that the one-frame requests of one
// television read on from where the previous one stopped.
uint64_t readerIDForPeer(const std::string& address)
{
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : address) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    // The top bit marks ids derived from a peer. Ids of continuous responses have bit 62 set and
    // the top bit clear, so the two kinds do not collide.
    return hash | (1ull << 63);
}

uint64_t nextContinuousReaderID()
{
    static std::atomic<uint64_t> counter{0};
    // The atomic counter gives concurrent callers different ids; the first is 2^62 + 1.
    return (1ull << 62) | (counter.fetch_add(1) + 1);
}

} // namespace

std::shared_ptr<KRVNCMAFResponse> KRVNCMAFResponse::initForConnection(
    const std::shared_ptr<KRVNHTTPConnection>& connection, bool chunked)
{
    KorvaneTVDelegate* delegate = connection ? connection->server().delegate() : nullptr;
    return initForConnection(connection, chunked, delegate);
}

std::shared_ptr<KRVNCMAFResponse> KRVNCMAFResponse::initForConnection(
    const std::shared_ptr<KRVNHTTPConnection>& connection, bool chunked, KorvaneTVDelegate* delegate)
{
    uint64_t readerID = 0;
    if (chunked) {
        readerID = nextContinuousReaderID();
    } else {
        // Without a connection the empty address is hashed, so all such one-frame responses share
        // one reader id.
        readerID = readerIDForPeer(connection ? connection->peerAddress() : std::string());
    }
    return std::shared_ptr<KRVNCMAFResponse>(new KRVNCMAFResponse(connection, chunked, delegate, readerID));
}

KRVNCMAFResponse::KRVNCMAFResponse(std::weak_ptr<KRVNHTTPConnection> connection, bool chunked,
                                   KorvaneTVDelegate* delegate, uint64_t readerID)
    : connection_(std::move(connection)), chunked_(chunked), delegate_(delegate), readerID_(readerID),
      scramblingByte_(scramblingByte())
{
}

KRVNCMAFResponse::~KRVNCMAFResponse()
{
    KRVNLog(this, "CMAF response ends after {} frames", framesServed_);
}

uint8_t KRVNCMAFResponse::scramblingByte()
{
    const auto value = platform::UserDefaults::standardUserDefaults().objectForKey(kScramblingByteKey);
    // An unset value takes the default silently. A value of another type, or a number such as 300,
    // falls through to the warning and then the default.
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number >= 0 && number <= 255) {
            return static_cast<uint8_t>(number);
        }
    }
    if (!value.is_null()) {
        KRVNLog(KRVNLogClass<KRVNCMAFResponse>(), "WARNING: the setting {} is no byte value; using the default",
                kScramblingByteKey);
    }
    return kDefaultScramblingByte;
}

KRVNHTTPResponse::Bytes KRVNCMAFResponse::DataToXOR(const Bytes& data)
{
    return DataToXOR(data, scramblingByte());
}

KRVNHTTPResponse::Bytes KRVNCMAFResponse::DataToXOR(const Bytes& data, uint8_t byte)
{
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        // Exclusive-or undoes itself: 0x4B with 0xA5 gives 0xEE, and 0xEE with 0xA5 gives 0x4B
        // again, so the same function also unscrambles.
        out[i] = data[i] ^ byte;
    }
    return out;
}

KRVNHTTPResponse::Bytes KRVNCMAFResponse::frameForFragment(const Bytes& fragment, int64_t startTime, int64_t duration,
                                                            int64_t sequenceNumber, int64_t flags)
{
    // A 1000-byte fragment makes a 1040-byte frame, but the length field says 1000: it counts the
    // fragment without the header.
    Bytes frame(kFrameHeaderSize + fragment.size());
    uint8_t* header = frame.data();
    std::copy(kMagic, kMagic + 4, header);
    // The low 32 bits of the length, as the receivers read it.
    putLE(header + 4, static_cast<uint64_t>(fragment.size()) & 0xFFFFFFFFull, 4);
    putLE(header + 8, static_cast<uint64_t>(startTime), 8);
    putLE(header + 16, static_cast<uint64_t>(duration), 8);
    putLE(header + 24, static_cast<uint64_t>(sequenceNumber), 8);
    putLE(header + 32, static_cast<uint64_t>(flags), 8);
    std::copy(fragment.begin(), fragment.end(), frame.begin() + kFrameHeaderSize);
    return frame;
}

KRVNHTTPResponse::Bytes KRVNCMAFResponse::readDataOfLength(size_t length)
{
    std::unique_lock lock(mutex_);
    if (streamEnded_) {
        done_.store(true);
        return {};
    }
    if (!availableData_) {
        // An empty piece with done_ false means "nothing yet", not the end of the body.
        done_.store(false);
        // These flags keep at most one request outstanding and stop further ones once the host has
        // declined or the connection has closed. Reads in the meantime just return empty.
        if (!requestInFlight_ && !unanswered_ && !closed_) {
            const bool retry = retryPending_;
            // Consumed here, so one empty answer delays only the one request that follows it.
            retryPending_ = false;
            requestInFlight_ = true;
            // requestFragment locks the mutex itself when there is no delegate, so holding it here
            // would deadlock.
            lock.unlock();
            requestFragment(length, retry);
        }
        return {};
    }
    const size_t remaining = availableData_->size() - availableOffset_;
    const auto from = availableData_->begin() + static_cast<std::ptrdiff_t>(availableOffset_);
    // For a 1040-byte frame read 600 bytes at a time, the first read takes this branch and the
    // second returns the remaining 440 below. A remainder of exactly `length` also goes below, so
    // no empty piece follows the frame.
    if (remaining > length) {
        Bytes piece(from, from + static_cast<std::ptrdiff_t>(length));
        availableOffset_ += length;
        done_.store(false);
        return piece;
    }
    Bytes piece(from, availableData_->end());
    availableData_.reset();
    availableOffset_ = 0;
    ++framesServed_;
    // A one-frame response is done with the frame's last byte; a continuous one goes on.
    done_.store(!chunked_);
    return piece;
}

void KRVNCMAFResponse::requestFragment(size_t length, bool afterEmptyRead)
{
    if (!delegate_) {
        std::lock_guard lock(mutex_);
        requestInFlight_ = false;
        unanswered_ = true;
        KRVNLog(this, "WARNING: no host serves CMAF fragments; the response sends no body");
        return;
    }
    std::weak_ptr<KRVNCMAFResponse> weak = weak_from_this();
    // The task copies what it needs and keeps only a weak pointer, so a queued or waiting request
    // does not keep the response alive.
    boost::asio::post(pullThreads().get_executor(), [weak, delegate = delegate_, length, afterEmptyRead, readerID = readerID_] {
        if (afterEmptyRead) {
            std::this_thread::sleep_for(kRetryDelay);
        }
        // Checked after the pause, so a response dropped during it does not ask for a fragment
        // nobody will read. The temporary strong pointer is gone again before the delegate is
        // called.
        if (!weak.lock()) {
            return; // the connection let go of the response meanwhile
        }
        auto block = [weak](Bytes fragment, int64_t startTime, int64_t duration, int64_t sequenceNumber,
                            int64_t flags) {
            if (auto self = weak.lock()) {
                self->didReceiveFragment(std::move(fragment), startTime, duration, sequenceNumber, flags);
            }
        };
        // False means the host does not serve fragments; unanswered_ then keeps later reads from
        // asking again.
        if (!delegate->readCMAFFragmentsOfMaxLength(length, std::move(block), readerID)) {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                self->requestInFlight_ = false;
                self->unanswered_ = true;
                KRVNLog(self.get(), "WARNING: the host does not serve CMAF fragments; the response sends no body");
            }
        }
    });
}

void KRVNCMAFResponse::didReceiveFragment(Bytes fragment, int64_t startTime, int64_t duration, int64_t sequenceNumber,
                                          int64_t flags)
{
    {
        std::lock_guard lock(mutex_);
        requestInFlight_ = false;
        // A fragment that arrives after the close is dropped, and the connection is not notified.
        if (closed_) {
            return;
        }
        if (fragment.empty()) {
            // Nothing came in the engine's wait. With no session left the response ends;
            // otherwise it asks again after a pause.
            if (delegate_ && delegate_->isIdle().value_or(false)) {
                KRVNLog(this, "No CMAF fragment came and no stream is produced; the response ends");
                streamEnded_ = true;
                done_.store(true);
            } else {
                retryPending_ = true;
            }
        } else {
            // The frame's length field has 32 bits, so 4294967295 bytes is the most it can state.
            // A larger fragment is skipped and the next one is requested after the pause.
            if (fragment.size() > 0xFFFFFFFFull) {
                KRVNLog(this, "ERROR: a CMAF fragment of {} bytes does not fit a frame; it is left out", fragment.size());
                retryPending_ = true;
            } else {
                availableData_ = DataToXOR(frameForFragment(fragment, startTime, duration, sequenceNumber, flags),
                                           scramblingByte_);
                availableOffset_ = 0;
            }
        }
    }
    // Runs after the lock is released, because the connection may read at once. It is also needed
    // after an empty fragment: the retry is sent by the next read, not from here.
    notifyConnection();
}

void KRVNCMAFResponse::notifyConnection()
{
    std::shared_ptr<KRVNHTTPConnection> connection;
    {
        std::lock_guard lock(mutex_);
        // The strong pointer keeps the connection alive during the call, which is made outside the
        // lock.
        connection = connection_.lock();
    }
    if (connection) {
        connection->responseHasAvailableData(this);
    }
}

void KRVNCMAFResponse::connectionDidClose()
{
    std::lock_guard lock(mutex_);
    // Later reads then start no request, and a block still to come finds the flag and drops its
    // fragment.
    closed_ = true;
    connection_.reset();
    availableData_.reset();
}
