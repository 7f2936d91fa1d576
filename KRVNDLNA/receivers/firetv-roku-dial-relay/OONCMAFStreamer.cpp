/*
 * Reads media fragments from the stream source and sends them to a relay peer as base64 JSON
 * messages. One loop reads: each step asks for one fragment, and its completion queues the framed
 * data and schedules the next step. A separate timer on the pacing loop sends one queued message
 * per tick through the delegate. The two meet in the message queue, whose contents, byte count,
 * sequence number and pacing state share queueMutex_. Stopping ends the reading only; what is
 * queued is still sent.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONCMAFStreamer.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDeviceDelegate.h"
#include "KRVNDLNA/server/KRVNCMAFResponse.h"

#include "KRVNCommon/KRVNBase64.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/KorvaneTVDelegate.h"
#include "platform/SerialQueue.h"
#include "platform/SystemLog.h"

#include <fmt/format.h>

#include <thread>

namespace {

constexpr int64_t kInitialisationSegmentFlag = 4;

uint64_t nextReaderID()
{
    // Readers of the engine's fragment queue named apart from the HTTP server's.
    static std::atomic<uint64_t> counter{0};
    return (uint64_t{0x4F4F4E} << 32) | (counter.fetch_add(1) + 1);
}

} // namespace

// The streamer must be owned by a shared_ptr, because read steps, read completions and timer ticks
// all take shared_from_this().
std::shared_ptr<OONCMAFStreamer> OONCMAFStreamer::initWithDelegate(std::weak_ptr<OONDeviceDelegate> delegate,
                                                                   std::string andPeer, Environment environment)
{
    return std::shared_ptr<OONCMAFStreamer>(
        new OONCMAFStreamer(std::move(delegate), std::move(andPeer), std::move(environment)));
}

OONCMAFStreamer::OONCMAFStreamer(std::weak_ptr<OONDeviceDelegate> delegate, std::string peer, Environment environment)
    : environment_(std::move(environment)), readerID_(nextReaderID()), peer_(std::move(peer)),
      delegate_(std::move(delegate))
{
    if (!environment_.streamSource) {
        // No source: the read loop ends at its first step.
        environment_.streamSource = []() -> KorvaneTVDelegate* { return nullptr; };
    }
}

OONCMAFStreamer::~OONCMAFStreamer()
{
    // A read step that held the last reference lets the streamer go on the read queue's
    // own thread, where the queue cannot be destroyed: another thread ends it once that
    // step has returned.
    if (readQueue_ && readQueue_->isCurrent()) {
        // Moving the queue out leaves the member null, so the member's own destruction does
        // nothing on this thread.
        std::thread([queue = std::move(readQueue_)]() mutable { queue.reset(); }).detach();
    }
}

// ---------------------------------------------------------------------------------------
// Fields

std::string OONCMAFStreamer::peer() const
{
    std::lock_guard lock(fieldsMutex_);
    return peer_;
}

void OONCMAFStreamer::setPeer(std::string peer)
{
    std::lock_guard lock(fieldsMutex_);
    peer_ = std::move(peer);
}

std::shared_ptr<OONDeviceDelegate> OONCMAFStreamer::delegate() const
{
    std::lock_guard lock(fieldsMutex_);
    // The caller gets a strong reference, or null once the delegate is gone, and so can use it
    // after the mutex is released.
    return delegate_.lock();
}

void OONCMAFStreamer::setDelegate(std::weak_ptr<OONDeviceDelegate> delegate)
{
    std::lock_guard lock(fieldsMutex_);
    delegate_ = std::move(delegate);
}

int32_t OONCMAFStreamer::messageSequenceNumber() const
{
    std::lock_guard lock(queueMutex_);
    return messageSequenceNumber_;
}

void OONCMAFStreamer::setMessageSequenceNumber(int32_t number)
{
    std::lock_guard lock(queueMutex_);
    messageSequenceNumber_ = number;
}

void OONCMAFStreamer::setIsStopped(bool stopped)
{
    // The flag is looked at when a read step begins. A read already under way still queues its
    // fragment, and the step after it ends the loop.
    isStopped_.store(stopped);
}

size_t OONCMAFStreamer::pendingMessageCount() const
{
    std::lock_guard lock(queueMutex_);
    return messageQueue_.size();
}

size_t OONCMAFStreamer::pendingBytes() const
{
    std::lock_guard lock(queueMutex_);
    return queuedBytes_;
}

bool OONCMAFStreamer::isPacing() const
{
    std::lock_guard lock(queueMutex_);
    return pacing_;
}

// ---------------------------------------------------------------------------------------
// Reading

void OONCMAFStreamer::readDataFromMirrorEngine()
{
    // The exchange tests and sets in one operation, so of two simultaneous calls only one starts a
    // loop.
    if (reading_.exchange(true)) {
        return; // the loop that runs serves this call too
    }
    continueReading();
}

void OONCMAFStreamer::continueReading(std::chrono::milliseconds delay)
{
    std::lock_guard lock(readQueueMutex_);
    if (!readQueue_) {
        readQueue_ = std::make_unique<platform::SerialQueue>("OONStreamer");
    }
    // The step holds a strong reference, so the streamer lives at least until a scheduled step has
    // run.
    auto step = [self = shared_from_this()] { self->readStep(); };
    if (delay.count() > 0) {
        readQueue_->after(delay, std::move(step));
    } else {
        readQueue_->async(std::move(step));
    }
}

void OONCMAFStreamer::readStep()
{
    if (isStopped_.load()) {
        reading_.store(false);
        return;
    }
    // The source is asked for anew at each step, so a source that has gone away is noticed here.
    // Clearing reading_ below lets a later readDataFromMirrorEngine start the loop again.
    KorvaneTVDelegate* source = environment_.streamSource();
    if (!source || !readOnce(*source)) {
        platform::SystemLog::write(
            fmt::format("WEBSOCKET: The stream source does not answer the {} read; the read loop ends", kind()));
        reading_.store(false);
    }
}

bool OONCMAFStreamer::readOnce(KorvaneTVDelegate& source)
{
    return source.readCMAFFragmentsOfMaxLength(
        kReadLength,
        [self = shared_from_this()](KorvaneTVDelegate::Bytes fragment, int64_t startTime, int64_t duration,
                                    int64_t sequenceNumber, int64_t flags) {
            // An empty fragment: none came while the engine waited; ask again after a pause.
            if (fragment.empty()) {
                self->continueReading(kEmptyReadPause);
                return;
            }
            // Queued before the next read is scheduled, so units enter the queue in the order they
            // were read. The flag is tested as a bit: flags of 5 or 4 make the unit essential,
            // flags of 1 do not.
            self->postDataToWS(KRVNCMAFResponse::frameForFragment(fragment, startTime, duration, sequenceNumber, flags),
                               (flags & kInitialisationSegmentFlag) != 0);
            self->continueReading();
        },
        readerID_);
}

// ---------------------------------------------------------------------------------------
// Queueing

OONCMAFStreamer::Pending OONCMAFStreamer::buildPieceLocked(const uint8_t* bytes, size_t size, bool isLast)
{
    // The caller holds queueMutex_, and peer() takes fieldsMutex_ inside it. Code holding
    // fieldsMutex_ must therefore never take queueMutex_, or the two could deadlock. The bytes
    // counted are the raw ones, before base64 makes them longer.
    Pending pending;
    pending.bytes = size;
    pending.message = nlohmann::json{{"action", "send"},
                                     {"peer", peer()},
                                     {"content", KRVNBase64::encode(bytes, size)},
                                     {"contenttype", isLast ? "lastvideofragment" : "videofragment"},
                                     {"sequencenumber", messageSequenceNumber_}};
    // Numbers are given out under the same lock that queues the pieces, so they rise in queue
    // order.
    ++messageSequenceNumber_;
    return pending;
}

std::vector<OONCMAFStreamer::Pending> OONCMAFStreamer::buildPiecesLocked(const std::vector<uint8_t>& data)
{
    std::vector<Pending> pieces;
    for (size_t offset = 0; offset < data.size(); offset += kPieceSize) {
        // With a piece size P, data of 2.5 P gives pieces of P, P and P/2, the third marked last.
        // Data of exactly 2 P gives two, the second marked last, with no empty piece after it.
        const size_t size = std::min(kPieceSize, data.size() - offset);
        pieces.push_back(buildPieceLocked(data.data() + offset, size, offset + size == data.size()));
    }
    return pieces;
}

void OONCMAFStreamer::postDataToWS(const std::vector<uint8_t>& data, bool essential)
{
    if (data.empty()) {
        return;
    }
    std::lock_guard lock(queueMutex_);
    // An empty queue takes a unit of any size, as one larger than the bound could otherwise never
    // be sent. With a bound of 100 and 80 bytes queued, a unit of 20 fits and one of 21 does not;
    // an essential unit is queued either way.
    const bool fits = messageQueue_.empty() || queuedBytes_ + data.size() <= environment_.queueBound;
    if (!fits && !essential) {
        // The unit is dropped before any piece is built, so it uses no sequence numbers and the
        // peer never gets part of it. dropping_ keeps the log to one line per episode.
        droppedUnits_.fetch_add(1);
        if (!dropping_) {
            dropping_ = true;
            platform::SystemLog::write(fmt::format(
                "WEBSOCKET: The queue to {} holds {} bytes, more than the relay carries; whole {} units are dropped "
                "until it drains",
                peer(), queuedBytes_, kind()));
        }
        return;
    }
    for (auto& piece : buildPiecesLocked(data)) {
        queuedBytes_ += piece.bytes;
        messageQueue_.push_back(std::move(piece));
    }
    startPacingLocked();
}

void OONCMAFStreamer::postDataFragmentToWS(const std::vector<uint8_t>& piece, bool isLast)
{
    std::lock_guard lock(queueMutex_);
    // The caller cuts the data and says which piece is last; the queue bound is not applied here.
    Pending pending = buildPieceLocked(piece.data(), piece.size(), isLast);
    queuedBytes_ += pending.bytes;
    messageQueue_.push_back(std::move(pending));
    startPacingLocked();
}

void OONCMAFStreamer::pushMessageDict(nlohmann::json message)
{
    std::lock_guard lock(queueMutex_);
    // Counted as 0 bytes, so it uses none of the bound, but it waits its turn behind the queued
    // pieces and takes a tick of its own.
    messageQueue_.push_back(Pending{std::move(message), 0});
    startPacingLocked();
}

// ---------------------------------------------------------------------------------------
// Pacing

void OONCMAFStreamer::startPacingLocked()
{
    // At most one timer is pending, which keeps the rate at one message per interval however many
    // posts arrive.
    if (pacing_) {
        return;
    }
    if (!environment_.pacingLoop) {
        KRVNLog(this, "ERROR: the relay streamer has no pacing loop; nothing is sent");
        return;
    }
    pacing_ = true;
    // The timer holds the streamer until its queue is empty: a streamer the device let go
    // still sends what it queued.
    environment_.pacingLoop->postAfter(kPacingInterval, [self = shared_from_this()] { self->tick(); });
}

void OONCMAFStreamer::tick()
{
    std::optional<Pending> next;
    {
        std::lock_guard lock(queueMutex_);
        if (!messageQueue_.empty()) {
            platform::SystemLog::write(fmt::format("WEBSOCKET: About to send sequence {} pending {}",
                                                   messageSequenceNumber_, messageQueue_.size()));
            next = std::move(messageQueue_.front());
            messageQueue_.pop_front();
            queuedBytes_ -= next->bytes;
        }
    }
    // Sent outside the lock: a send may wait for the relay connection to open.
    if (next) {
        // Without a delegate the message is discarded, yet the queue goes on draining, so the
        // timer ends and releases the streamer.
        if (const auto owner = delegate()) {
            owner->sendMesageDict(next->message);
        }
    }
    // The queue is looked at again because posts may have come in during the send. They saw
    // pacing_ still set and started no timer, so this tick must schedule the next one for them.
    std::lock_guard lock(queueMutex_);
    if (messageQueue_.empty()) {
        if (dropping_) {
            dropping_ = false; // the episode ends with a drained queue
            platform::SystemLog::write(fmt::format("WEBSOCKET: The queue to {} drained; {} units were dropped so far",
                                                   peer(), droppedUnits_.load()));
        }
        pacing_ = false; // the next post starts the timer again, one interval later
        return;
    }
    // Scheduled only after the send has returned, so a slow send delays the next tick and does not
    // overlap it.
    environment_.pacingLoop->postAfter(kPacingInterval, [self = shared_from_this()] { self->tick(); });
}
