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
// fragments went by before. A new initialisation segment published after fragments (the
// muxer's pictures changed: another size or other parameter sets) begins a new run of the
// stream: each reader gets it just before the first fragment of that run it reads, so that
// every fragment reaches a reader after the header that describes it. At most 30 fragments
// wait; when a 31st comes the oldest is dropped. Each reader, named by an id its caller chooses (0 when the caller has no name
// for it), reads the records oldest first from its own place; a record that every known
// reader has read is let go. A new reader starts where a decoder can: at the newest
// waiting fragment that begins with a key frame (an IDR picture; a fragment that holds one
// further in starts with pictures the reader cannot decode), when that lies less than
// kMaximumJoinLag behind the stream's live end; otherwise the muxer is asked for a key
// frame and the reader skips the fragments before the first one that begins with it. While
// a read of such a reader waits, the muxer is asked again every kKeyFrameAskInterval (an
// encoder may miss a request: the software encoder makes no key frame unless asked).
//
// A read calls its completion exactly once: at once with a waiting record, or later, from
// the queue's own thread, with the next record for its reader; with nothing (std::nullopt)
// when no record came within the wait limit, when the stream ended, when every reader
// place is taken by a waiting read, or when the same reader reads again while a read of
// its own still waits (the newer read takes the place, the older one ends with nothing).
class CMAFFragmentQueue {
public:
    using Completion = std::function<void(std::optional<CMAFFragmentRecord>)>;
    enum class ReadResult { Delivered, Waiting, Refused, Finished };

    static constexpr size_t kMaximumWaitingFragments = 30;
    static constexpr size_t kMaximumReaders = 8;
    static constexpr std::chrono::nanoseconds kDefaultWaitLimit = std::chrono::seconds(10);
    // How far behind the live end (video time) a new reader may start.
    static constexpr std::chrono::microseconds kMaximumJoinLag = std::chrono::seconds(1);
    // How often a reader that waits for a key frame asks for one again.
    static constexpr std::chrono::nanoseconds kKeyFrameAskInterval = std::chrono::seconds(1);

    explicit CMAFFragmentQueue(std::chrono::nanoseconds waitLimit = kDefaultWaitLimit);
    ~CMAFFragmentQueue();
    CMAFFragmentQueue(const CMAFFragmentQueue&) = delete;
    CMAFFragmentQueue& operator=(const CMAFFragmentQueue&) = delete;

    // Called (on the reading thread) when a reader joins after fragments went by and none
    // of those waiting starts with a recent key frame; again (on the queue's own thread)
    // every kKeyFrameAskInterval while its read waits, and with its next read when the wait
    // ended without one.
    void setKeyFrameWantedHandler(std::function<void()> handler);

    // Adds an initialisation segment (kept apart; one after fragments begins a new run) or
    // the next fragment, and serves the readers that wait for it.
    void publish(CMAFFragmentRecord record);
    // No record will follow: waiting reads end with nothing; later reads still get the
    // records their reader has not read yet, then nothing.
    void finish();

    ReadResult read(Completion completion, uint64_t readerID = 0);

    // Fragments kept (the initialisation segments not counted), and known readers.
    size_t waitingFragmentCount() const;
    size_t readerCount() const;
    // Initialisation segments kept: the current run's and those of runs with fragments waiting.
    size_t initialisationSegmentCount() const;

private:
    struct Fragment {
        CMAFFragmentRecord record;
        uint64_t run = 0; // the initialisation segment that describes it
    };
    struct Reader {
        uint64_t next = 0;   // index of the next fragment to hand out
        uint64_t header = 0; // run of the last initialisation segment handed out, 0: none yet
        bool awaitsKeyFrame = false; // skips fragments until one begins with a key frame
        bool keyFrameAsked = false;
        bool reportedDrop = false; // fragments it had not read were dropped
        Completion parked;
        uint64_t parkTicket = 0;
        platform::SerialQueue::TaskId expiry = 0;
        platform::SerialQueue::TaskId keyFrameAsk = 0;
        uint64_t lastUse = 0;
    };
    using Delivery = std::pair<Completion, std::optional<CMAFFragmentRecord>>;

    // Under mutex_: the next record for the reader, advancing its place.
    // wantKeyFrame becomes true when the reader waits for a key frame not asked for yet.
    std::optional<CMAFFragmentRecord> takeNextRecordLocked(Reader& reader, bool& wantKeyFrame);
    Reader* readerLocked(uint64_t readerID, bool& created);
    void releaseReadRecordsLocked();
    void serveParkedLocked(std::vector<Delivery>& deliveries, bool& wantKeyFrame);
    // The parked read of the reader ends: its timers are cancelled.
    void unparkLocked(Reader& reader);
    void scheduleKeyFrameAskLocked(uint64_t readerID, Reader& reader);
    void askForKeyFrameAgain(uint64_t readerID, uint64_t ticket);
    void releaseInitialisationSegmentsLocked();
    void expire(uint64_t readerID, uint64_t ticket);

    const std::chrono::nanoseconds waitLimit_;
    mutable std::mutex mutex_;
    std::map<uint64_t, CMAFFragmentRecord> initialisationSegments_; // by run
    uint64_t run_ = 0;                                              // the current run, 0: none yet
    uint64_t runStartIndex_ = 0; // index of the current run's first fragment
    std::deque<Fragment> fragments_;
    uint64_t frontIndex_ = 0; // index of fragments_.front()
    uint64_t nextIndex_ = 0;  // index the next published fragment gets
    std::map<uint64_t, Reader> readers_;
    uint64_t useCounter_ = 0;
    uint64_t ticketCounter_ = 0;
    bool finished_ = false;
    bool reportedDrop_ = false; // fragments were dropped while no reader was known
    std::function<void()> keyFrameWanted_;
    // Hands parked readers their records and ends expired waits, off the publisher's thread.
    platform::SerialQueue outDataQueue_{"FFMpegMuxerOutDataQueue"};
};
