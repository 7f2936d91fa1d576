#include "engine/CMAFFragmentQueue.h"

#include "KRVNCommon/KRVNLog.h"

#include <algorithm>

CMAFFragmentQueue::CMAFFragmentQueue(std::chrono::nanoseconds waitLimit) : waitLimit_(waitLimit) {}

CMAFFragmentQueue::~CMAFFragmentQueue()
{
    // Deliveries already handed to the queue go out first; waits still open end with nothing.
    outDataQueue_.sync([] {});
    std::vector<Completion> waiting;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        for (auto& [id, reader] : readers_) {
            if (reader.parked) {
                waiting.push_back(std::move(reader.parked));
            }
        }
        readers_.clear();
    }
    outDataQueue_.stop();
    for (auto& completion : waiting) {
        completion(std::nullopt);
    }
}

void CMAFFragmentQueue::setKeyFrameWantedHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    keyFrameWanted_ = std::move(handler);
}

size_t CMAFFragmentQueue::waitingFragmentCount() const
{
    std::lock_guard lock(mutex_);
    return fragments_.size();
}

size_t CMAFFragmentQueue::readerCount() const
{
    std::lock_guard lock(mutex_);
    return readers_.size();
}

std::optional<CMAFFragmentRecord> CMAFFragmentQueue::takeNextRecordLocked(Reader& reader)
{
    if (!reader.initialisationSegmentSent) {
        if (!initialisationSegment_) {
            return std::nullopt;
        }
        reader.initialisationSegmentSent = true;
        return initialisationSegment_;
    }
    const uint64_t index = std::max(reader.next, frontIndex_);
    if (index >= nextIndex_) {
        return std::nullopt;
    }
    reader.next = index + 1;
    return fragments_[static_cast<size_t>(index - frontIndex_)];
}

CMAFFragmentQueue::Reader* CMAFFragmentQueue::readerLocked(uint64_t readerID, bool& created, bool& wantKeyFrame)
{
    created = false;
    wantKeyFrame = false;
    if (auto found = readers_.find(readerID); found != readers_.end()) {
        return &found->second;
    }
    if (readers_.size() >= kMaximumReaders) {
        // Make room by forgetting the reader that read least recently and is not waiting.
        auto oldest = readers_.end();
        for (auto it = readers_.begin(); it != readers_.end(); ++it) {
            if (!it->second.parked && (oldest == readers_.end() || it->second.lastUse < oldest->second.lastUse)) {
                oldest = it;
            }
        }
        if (oldest == readers_.end()) {
            return nullptr;
        }
        readers_.erase(oldest);
    }
    Reader reader;
    reader.next = nextIndex_;
    for (size_t i = 0; i < fragments_.size(); ++i) {
        if (fragments_[i].holdsKeyFrame()) {
            reader.next = frontIndex_ + i;
            break;
        }
    }
    wantKeyFrame = reader.next == nextIndex_ && nextIndex_ > 0;
    created = true;
    return &readers_.emplace(readerID, std::move(reader)).first->second;
}

void CMAFFragmentQueue::releaseReadRecordsLocked()
{
    if (readers_.empty()) {
        return;
    }
    uint64_t lowest = nextIndex_;
    for (const auto& [id, reader] : readers_) {
        lowest = std::min(lowest, reader.next);
    }
    while (!fragments_.empty() && frontIndex_ < lowest) {
        fragments_.pop_front();
        ++frontIndex_;
    }
}

void CMAFFragmentQueue::serveParkedLocked(std::vector<Delivery>& deliveries)
{
    for (auto& [id, reader] : readers_) {
        if (!reader.parked) {
            continue;
        }
        if (auto record = takeNextRecordLocked(reader)) {
            outDataQueue_.cancel(reader.expiry);
            reader.lastUse = ++useCounter_;
            deliveries.emplace_back(std::move(reader.parked), std::move(record));
            reader.parked = nullptr;
        } else if (finished_) {
            outDataQueue_.cancel(reader.expiry);
            deliveries.emplace_back(std::move(reader.parked), std::nullopt);
            reader.parked = nullptr;
        }
    }
    releaseReadRecordsLocked();
}

void CMAFFragmentQueue::publish(CMAFFragmentRecord record)
{
    std::vector<Delivery> deliveries;
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        if (record.isInitialisationSegment()) {
            initialisationSegment_ = std::move(record);
        } else {
            fragments_.push_back(std::move(record));
            ++nextIndex_;
            if (fragments_.size() > kMaximumWaitingFragments) {
                bool unread = readers_.empty();
                for (const auto& [id, reader] : readers_) {
                    unread = unread || reader.next <= frontIndex_;
                }
                if (unread && !reportedDrop_) {
                    KRVNLog(this, "WARNING: {} CMAF fragments are waiting, the oldest (sequence {}) is dropped unread",
                            fragments_.size(), fragments_.front().sequenceNumber);
                    reportedDrop_ = true;
                }
                fragments_.pop_front();
                ++frontIndex_;
            }
        }
        serveParkedLocked(deliveries);
    }
    for (auto& delivery : deliveries) {
        outDataQueue_.async([delivery = std::move(delivery)]() mutable { delivery.first(std::move(delivery.second)); });
    }
}

void CMAFFragmentQueue::finish()
{
    std::vector<Delivery> deliveries;
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        finished_ = true;
        serveParkedLocked(deliveries);
    }
    for (auto& delivery : deliveries) {
        outDataQueue_.async([delivery = std::move(delivery)]() mutable { delivery.first(std::move(delivery.second)); });
    }
}

CMAFFragmentQueue::ReadResult CMAFFragmentQueue::read(Completion completion, uint64_t readerID)
{
    if (!completion) {
        return ReadResult::Refused;
    }
    std::optional<CMAFFragmentRecord> record;
    std::function<void()> keyFrameWanted;
    ReadResult result = ReadResult::Waiting;
    {
        std::lock_guard lock(mutex_);
        bool created = false;
        bool wantKeyFrame = false;
        Reader* reader = readerLocked(readerID, created, wantKeyFrame);
        if (!reader) {
            KRVNLog(this, "WARNING: CMAF read refused: {} readers are already waiting", readers_.size());
            result = ReadResult::Refused;
        } else if (reader->parked) {
            KRVNLog(this, "WARNING: CMAF read refused: reader {} already has a read waiting", readerID);
            result = ReadResult::Refused;
        } else {
            if (created) {
                KRVNLog(this, "New CMAF reader {} starts at fragment {}", readerID, reader->next);
                if (wantKeyFrame) {
                    keyFrameWanted = keyFrameWanted_;
                }
            }
            reader->lastUse = ++useCounter_;
            record = takeNextRecordLocked(*reader);
            if (record) {
                reportedDrop_ = false;
                releaseReadRecordsLocked();
                result = ReadResult::Delivered;
            } else if (finished_) {
                result = ReadResult::Finished;
            } else {
                reader->parked = std::move(completion);
                reader->parkTicket = ++ticketCounter_;
                const uint64_t ticket = reader->parkTicket;
                reader->expiry = outDataQueue_.after(waitLimit_, [this, readerID, ticket] { expire(readerID, ticket); });
            }
        }
    }
    if (keyFrameWanted) {
        keyFrameWanted();
    }
    if (result != ReadResult::Waiting) {
        completion(std::move(record));
    }
    return result;
}

void CMAFFragmentQueue::expire(uint64_t readerID, uint64_t ticket)
{
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        auto found = readers_.find(readerID);
        if (found == readers_.end() || !found->second.parked || found->second.parkTicket != ticket) {
            return;
        }
        completion = std::move(found->second.parked);
        found->second.parked = nullptr;
    }
    KRVNLog(this, "WARNING: No CMAF fragment for reader {} within {} ms", readerID,
            std::chrono::duration_cast<std::chrono::milliseconds>(waitLimit_).count());
    completion(std::nullopt);
}
