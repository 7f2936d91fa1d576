/*
 * Hands one live stream of fragments to several readers, each pulling at its own pace. publish
 * gives a fragment the next running index and serves the parked reads; read answers at once or
 * parks its completion together with a timer that ends the wait. All state lies behind mutex_, and
 * the methods ending in Locked expect it to be held. Completions and the key-frame handler are
 * called after the mutex is released, so they can call back into the queue without a deadlock on
 * it. Each park gets a new ticket, by which a late timer sees that its wait is over.
 */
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
        // With the readers gone, a timer task that still runs finds no entry and returns, so it
        // cannot complete a read that is completed below.
        readers_.clear();
    }
    // Stopped with mutex_ released, because a timer task running now may be waiting for that
    // mutex.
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

size_t CMAFFragmentQueue::initialisationSegmentCount() const
{
    std::lock_guard lock(mutex_);
    return initialisationSegments_.size();
}

// Goes through up to three stages: the first header, the skip to a key frame, then the fragment or
// the header of its run. wantKeyFrame is set here but not cleared, so one flag can gather the
// wishes of several readers.
std::optional<CMAFFragmentRecord> CMAFFragmentQueue::takeNextRecordLocked(Reader& reader, bool& wantKeyFrame)
{
    if (reader.header == 0) {
        // A reader's first record is the header of the run it starts in.
        if (run_ == 0) {
            return std::nullopt;
        }
        // The place can lie below frontIndex_ after drops, or at nextIndex_ when nothing waits;
        // the current run's header is then taken. With frontIndex_ 10 and nextIndex_ 14, a place
        // of 12 is fragments_[2], and its own run decides.
        const bool waiting = reader.next >= frontIndex_ && reader.next < nextIndex_;
        reader.header = waiting ? fragments_[static_cast<size_t>(reader.next - frontIndex_)].run : run_;
        return initialisationSegments_.at(reader.header);
    }
    uint64_t index = reader.next;
    if (index < frontIndex_) {
        // Fragments this reader had not read were dropped: its decoder needs a key frame
        // to go on from.
        index = frontIndex_;
        // A reader that is already skipping towards a key frame is not reported again and keeps
        // its keyFrameAsked, so drops during the skip cause no second request.
        if (!reader.awaitsKeyFrame) {
            KRVNLog(this, "WARNING: A CMAF reader lost {} fragments; it goes on at the next key frame",
                    frontIndex_ - reader.next);
            reader.awaitsKeyFrame = true;
            reader.keyFrameAsked = false;
        }
    }
    if (reader.awaitsKeyFrame) {
        while (index < nextIndex_ &&
               !fragments_[static_cast<size_t>(index - frontIndex_)].record.startsWithKeyFrame) {
            ++index;
        }
        // The place moves on even when no key frame was found: the skipped fragments count as
        // read, and releaseReadRecordsLocked can let them go.
        reader.next = index;
        if (index >= nextIndex_) {
            if (!reader.keyFrameAsked) {
                reader.keyFrameAsked = true;
                wantKeyFrame = true;
            }
            return std::nullopt;
        }
        reader.awaitsKeyFrame = false;
        reader.keyFrameAsked = false;
    }
    if (index >= nextIndex_) {
        return std::nullopt;
    }
    const Fragment& fragment = fragments_[static_cast<size_t>(index - frontIndex_)];
    // The place is stored before the header check but not advanced past the fragment. If fragment
    // 7 opens run 2 for a reader with header 1, this call returns header 2 and leaves next at 7;
    // the following call returns fragment 7 and sets next to 8.
    reader.next = index;
    if (fragment.run != reader.header) {
        // The fragment belongs to a new run: its header goes first.
        reader.header = fragment.run;
        return initialisationSegments_.at(fragment.run);
    }
    reader.next = index + 1;
    reader.reportedDrop = false;
    return fragment.record;
}

// Finds the reader or makes a place for it; null means that each of the kMaximumReaders places
// holds a parked read. The pointer stays good while the entry exists, since a std::map does not
// move its elements.
CMAFFragmentQueue::Reader* CMAFFragmentQueue::readerLocked(uint64_t readerID, bool& created)
{
    created = false;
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
    // A new reader starts at the newest waiting key frame when that is recent enough, else
    // at the next key frame published (asked for when it reads).
    Reader reader;
    // This place means that nothing waits for the reader yet; the search below moves it back when
    // a recent key frame is found.
    reader.next = nextIndex_;
    reader.awaitsKeyFrame = true;
    // The first fragment of a run starts with a key frame: while the current run has none
    // yet, there is no need to ask for one.
    reader.keyFrameAsked = nextIndex_ == runStartIndex_;
    if (!fragments_.empty()) {
        // The field duration holds the time at which the video ends, not a length. With a live end
        // of 5,000,000 µs, a key frame at 4,200,000 lags 800,000 and is taken; one at 3,900,000
        // lags 1,100,000 and is not.
        const int64_t liveEnd = fragments_.back().record.duration;
        // Walks from the newest fragment backwards and stops at the first one of an older run, so
        // a new reader does not start in a run that has ended.
        for (size_t i = fragments_.size(); i-- > 0 && fragments_[i].run == run_;) {
            if (fragments_[i].record.startsWithKeyFrame) {
                if (liveEnd - fragments_[i].record.startCTS <= kMaximumJoinLag.count()) {
                    reader.next = frontIndex_ + i;
                }
                // The newest key frame decides alone, as those before it lie further behind the
                // live end.
                break;
            }
        }
    }
    created = true;
    return &readers_.emplace(readerID, std::move(reader)).first->second;
}

void CMAFFragmentQueue::releaseReadRecordsLocked()
{
    // Without readers the fragments stay for whoever comes first; the limit in publish then bounds
    // them.
    if (readers_.empty()) {
        return;
    }
    // The slowest reader decides. With frontIndex_ 5 and readers at 7 and 9, fragments 5 and 6 go
    // and frontIndex_ becomes 7. A reader whose place is below frontIndex_ lets nothing go.
    uint64_t lowest = nextIndex_;
    for (const auto& [id, reader] : readers_) {
        lowest = std::min(lowest, reader.next);
    }
    while (!fragments_.empty() && frontIndex_ < lowest) {
        fragments_.pop_front();
        ++frontIndex_;
    }
    releaseInitialisationSegmentsLocked();
}

void CMAFFragmentQueue::releaseInitialisationSegmentsLocked()
{
    // The current run's header stays; an older one only while a fragment of its run waits.
    const uint64_t oldestNeeded = fragments_.empty() ? run_ : std::min(run_, fragments_.front().run);
    // The map is ordered by run, so the loop can end at the first header still needed. With run_ 3
    // and a front fragment of run 2, header 1 goes while 2 and 3 stay; takeNextRecordLocked relies
    // on finding them with at().
    while (!initialisationSegments_.empty() && initialisationSegments_.begin()->first < oldestNeeded) {
        initialisationSegments_.erase(initialisationSegments_.begin());
    }
}

void CMAFFragmentQueue::unparkLocked(Reader& reader)
{
    outDataQueue_.cancel(reader.expiry);
    outDataQueue_.cancel(reader.keyFrameAsk);
    reader.expiry = 0;
    reader.keyFrameAsk = 0;
    // Set to null explicitly, because a moved-from std::function may still test as filled, and
    // parked is what tells whether a read waits.
    reader.parked = nullptr;
}

void CMAFFragmentQueue::scheduleKeyFrameAskLocked(uint64_t readerID, Reader& reader)
{
    // Copied into the task, so that a task outliving this wait no longer matches once the reader
    // parks again.
    const uint64_t ticket = reader.parkTicket;
    reader.keyFrameAsk = outDataQueue_.after(kKeyFrameAskInterval,
                                             [this, readerID, ticket] { askForKeyFrameAgain(readerID, ticket); });
}

void CMAFFragmentQueue::askForKeyFrameAgain(uint64_t readerID, uint64_t ticket)
{
    std::function<void()> keyFrameWanted;
    {
        std::lock_guard lock(mutex_);
        auto found = readers_.find(readerID);
        if (found == readers_.end() || !found->second.parked || found->second.parkTicket != ticket ||
            !found->second.awaitsKeyFrame || finished_) {
            return;
        }
        // The request before may have been lost (an encoder that took it while it could not
        // make a key frame, or one replaced meanwhile): the reader asks again while it waits.
        KRVNLog(this, "CMAF reader {} still waits for a key frame: asking for one again", readerID);
        found->second.keyFrameAsked = true;
        keyFrameWanted = keyFrameWanted_;
        // Schedules the next request under the same ticket, so the requests repeat until the read
        // is served, replaced or expired.
        scheduleKeyFrameAskLocked(readerID, found->second);
    }
    if (keyFrameWanted) {
        keyFrameWanted();
    }
}

void CMAFFragmentQueue::serveParkedLocked(std::vector<Delivery>& deliveries, bool& wantKeyFrame)
{
    for (auto& [id, reader] : readers_) {
        if (!reader.parked) {
            continue;
        }
        // A parked read gets one record; the reader has to read again for the next, even when this
        // one was just a header.
        if (auto record = takeNextRecordLocked(reader, wantKeyFrame)) {
            reader.lastUse = ++useCounter_;
            deliveries.emplace_back(std::move(reader.parked), std::move(record));
            unparkLocked(reader);
        } else if (finished_) {
            deliveries.emplace_back(std::move(reader.parked), std::nullopt);
            unparkLocked(reader);
        }
    }
    releaseReadRecordsLocked();
}

void CMAFFragmentQueue::publish(CMAFFragmentRecord record)
{
    std::vector<Delivery> deliveries;
    bool wantKeyFrame = false;
    std::function<void()> keyFrameWanted;
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        if (record.isInitialisationSegment()) {
            if (!fragments_.empty() && fragments_.back().run == run_) {
                KRVNLog(this, "A new CMAF header begins run {} of the stream after fragment {}", run_ + 1,
                        fragments_.back().record.sequenceNumber);
            }
            // The run number goes up before the release below, which takes run_ as the newest
            // header to keep.
            ++run_;
            runStartIndex_ = nextIndex_;
            initialisationSegments_[run_] = std::move(record);
            releaseInitialisationSegmentsLocked();
        } else if (run_ == 0) {
            KRVNLog(this, "ERROR: A CMAF fragment (sequence {}) came before any header and is dropped",
                    record.sequenceNumber);
            return;
        } else {
            fragments_.push_back({std::move(record), run_});
            ++nextIndex_;
            // A publish adds at most one fragment, so dropping one is enough to get back to the
            // limit.
            if (fragments_.size() > kMaximumWaitingFragments) {
                // Reported once per reader that falls behind (a reader that went away
                // without a word stays behind for good), and once while no reader is known.
                if (readers_.empty() && !reportedDrop_) {
                    KRVNLog(this, "WARNING: {} CMAF fragments are waiting, the oldest (sequence {}) is dropped unread",
                            fragments_.size(), fragments_.front().record.sequenceNumber);
                    reportedDrop_ = true;
                }
                for (auto& [id, reader] : readers_) {
                    if (reader.next <= frontIndex_ && !reader.reportedDrop) {
                        KRVNLog(this,
                                "WARNING: {} CMAF fragments are waiting, the oldest (sequence {}) is dropped unread by "
                                "reader {}",
                                fragments_.size(), fragments_.front().record.sequenceNumber, id);
                        reader.reportedDrop = true;
                    }
                }
                fragments_.pop_front();
                // Moves together with pop_front: a fragment's position in the deque is its index
                // minus frontIndex_.
                ++frontIndex_;
                releaseInitialisationSegmentsLocked();
            }
        }
        serveParkedLocked(deliveries, wantKeyFrame);
        if (wantKeyFrame) {
            keyFrameWanted = keyFrameWanted_;
        }
    }
    if (keyFrameWanted) {
        keyFrameWanted();
    }
    for (auto& delivery : deliveries) {
        // Run on the queue's thread, so a slow completion does not hold up the publisher. The
        // lambda is mutable because the record is moved out of its capture.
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
        bool wantKeyFrame = false; // no more frames come
        // Parked reads end here, while unread fragments stay for the later reads of their readers.
        serveParkedLocked(deliveries, wantKeyFrame);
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
    Completion replaced;
    ReadResult result = ReadResult::Waiting;
    {
        std::lock_guard lock(mutex_);
        bool created = false;
        Reader* reader = readerLocked(readerID, created);
        if (!reader) {
            KRVNLog(this, "WARNING: CMAF read refused: {} readers are already waiting", readers_.size());
            result = ReadResult::Refused;
        } else {
            if (created) {
                KRVNLog(this, "New CMAF reader {} starts at fragment {}", readerID, reader->next);
                reportedDrop_ = false;
            }
            if (reader->parked) {
                // The newer read takes the place of the one still waiting, which ends now.
                KRVNLog(this, "CMAF reader {} reads again while a read waits; the earlier read ends without data",
                        readerID);
                replaced = std::move(reader->parked);
                unparkLocked(*reader);
            }
            reader->lastUse = ++useCounter_;
            bool wantKeyFrame = false;
            record = takeNextRecordLocked(*reader, wantKeyFrame);
            if (wantKeyFrame) {
                keyFrameWanted = keyFrameWanted_;
            }
            if (record) {
                releaseReadRecordsLocked();
                result = ReadResult::Delivered;
            } else if (finished_) {
                result = ReadResult::Finished;
            } else {
                // The completion is moved away in this branch alone; with any other result it is
                // still intact for the call at the end.
                reader->parked = std::move(completion);
                reader->parkTicket = ++ticketCounter_;
                const uint64_t ticket = reader->parkTicket;
                // Started with the mutex held: even with a very short limit, expire has to wait
                // until the park is complete.
                reader->expiry = outDataQueue_.after(waitLimit_, [this, readerID, ticket] { expire(readerID, ticket); });
                if (reader->awaitsKeyFrame) {
                    scheduleKeyFrameAskLocked(readerID, *reader);
                }
            }
        }
    }
    if (keyFrameWanted) {
        keyFrameWanted();
    }
    if (replaced) {
        replaced(std::nullopt);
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
        // The read may have been served or replaced while this task waited for the mutex; the
        // ticket tells a newer park of the same reader from the one this timer belongs to.
        if (found == readers_.end() || !found->second.parked || found->second.parkTicket != ticket) {
            return;
        }
        completion = std::move(found->second.parked);
        unparkLocked(found->second);
        // A reader still waiting for its key frame asks for one again with its next read.
        found->second.keyFrameAsked = false;
    }
    KRVNLog(this, "WARNING: No CMAF fragment for reader {} within {} ms", readerID,
            std::chrono::duration_cast<std::chrono::milliseconds>(waitLimit_).count());
    completion(std::nullopt);
}
