#pragma once

#include "engine/CMAFFragmentRecord.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

// The records of the fragmented-MP4 stream waiting for the TV, and the readers that pull
// them ("/spiegel" responses, the relay's streamer, the Cast road).
//
// The initialisation segment is kept apart: every new reader gets it first, however many
// fragments went by before. At most 30 fragments wait; when a 31st comes the oldest is
// dropped. Each reader, named by an id its caller chooses (0 when the caller has no name
// for it), reads the records oldest first from its own place; a record that every known
// reader has read is let go. A new reader starts at the oldest waiting fragment that holds
// a key frame, or else at the next one published (and the muxer is asked for a key frame).
//
// A read calls its completion exactly once: at once with a waiting record, or later, from
// the queue's own thread, with the next record published; with nothing (std::nullopt) when
// no record came within the wait limit, when the stream ended, or when the same reader
// already has a read waiting (the second read is refused, the first keeps waiting).
class CMAFFragmentQueue {
public:
    using Completion = std::function<void(std::optional<CMAFFragmentRecord>)>;
    enum class ReadResult { Delivered, Waiting, Refused, Finished };

    static constexpr size_t kMaximumWaitingFragments = 30;
    static constexpr size_t kMaximumReaders = 8;
    static constexpr std::chrono::nanoseconds kDefaultWaitLimit = std::chrono::seconds(10);

    explicit CMAFFragmentQueue(std::chrono::nanoseconds waitLimit = kDefaultWaitLimit);
    ~CMAFFragmentQueue();
    CMAFFragmentQueue(const CMAFFragmentQueue&) = delete;
    CMAFFragmentQueue& operator=(const CMAFFragmentQueue&) = delete;

    // Called (on the reading thread) when a reader joins after fragments went by and none
    // of those waiting starts with a key frame.
    void setKeyFrameWantedHandler(std::function<void()> handler);

    // Adds the initialisation segment (kept apart) or the next fragment, and serves the
    // readers that wait for it.
    void publish(CMAFFragmentRecord record);
    // No record will follow: waiting reads end with nothing; later reads still get the
    // records their reader has not read yet, then nothing.
    void finish();

    ReadResult read(Completion completion, uint64_t readerID = 0);

    // Fragments kept (the initialisation segment not counted), and known readers.
    size_t waitingFragmentCount() const;
    size_t readerCount() const;

private:
    struct Reader {
        uint64_t next = 0; // index of the next fragment to hand out
        bool initialisationSegmentSent = false;
        Completion parked;
        uint64_t parkTicket = 0;
        platform::SerialQueue::TaskId expiry = 0;
        uint64_t lastUse = 0;
    };
    using Delivery = std::pair<Completion, std::optional<CMAFFragmentRecord>>;

    // Under mutex_: the next record for the reader, advancing its place.
    std::optional<CMAFFragmentRecord> takeNextRecordLocked(Reader& reader);
    Reader* readerLocked(uint64_t readerID, bool& created, bool& wantKeyFrame);
    void releaseReadRecordsLocked();
    void serveParkedLocked(std::vector<Delivery>& deliveries);
    void expire(uint64_t readerID, uint64_t ticket);

    const std::chrono::nanoseconds waitLimit_;
    mutable std::mutex mutex_;
    std::optional<CMAFFragmentRecord> initialisationSegment_;
    std::deque<CMAFFragmentRecord> fragments_;
    uint64_t frontIndex_ = 0; // index of fragments_.front()
    uint64_t nextIndex_ = 0;  // index the next published fragment gets
    std::map<uint64_t, Reader> readers_;
    uint64_t useCounter_ = 0;
    uint64_t ticketCounter_ = 0;
    bool finished_ = false;
    bool reportedDrop_ = false;
    std::function<void()> keyFrameWanted_;
    // Hands parked readers their records and ends expired waits, off the publisher's thread.
    platform::SerialQueue outDataQueue_{"FFMpegMuxerOutDataQueue"};
};
