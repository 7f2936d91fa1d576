#pragma once

#include "KRVNDLNA/server/KRVNHLSPlaylistItem.h"
#include "KRVNDLNA/server/KRVNHLSTransportStreamHandler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class KRVNHLSClientContext;

// Turns the segments of a context's media playlist into one continuous transport stream
// of 192-byte units for the "/hls/" response. Segments are downloaded one at a time, in
// media-sequence order, starting with the oldest segment the playlist lists, while fewer
// than kPrefetchLimit repaired bytes wait; each passes through the repair of
// KRVNHLSTransportStreamHandler. A read that finds nothing waiting is answered with null
// packets, so the television keeps receiving; after the last segment of an ended
// playlist the stream ends.
//
// Only segment bodies of a successful answer enter the stream. A failed download is tried
// again after a growing pause; a segment that keeps failing with an HTTP error is skipped;
// a segment that left the live window (or an origin that started its numbering again)
// makes the reader go on from the playlist's first segment.
//
// Downloads run on the HTTP client's threads, reads on the context's pull threads (a read
// may wait, bounded, for data); the handler guards its own buffers.
class KRVNHLSStreamReader : public std::enable_shared_from_this<KRVNHLSStreamReader> {
public:
    using Bytes = std::vector<uint8_t>;
    using DataBlock = std::function<void(Bytes data)>;

    static constexpr size_t kPrefetchLimit = 5'242'880;
    static constexpr size_t kLowWaterMark = 512'000;
    static constexpr size_t kNullPacketSize = 192;
    static constexpr size_t kNullPacketBatch = 16;
    static constexpr std::chrono::milliseconds kLowWaterWait{1000};
    // Retries of a failed segment download wait this long, doubling up to the maximum.
    static constexpr std::chrono::milliseconds kFirstRetryDelay{250};
    static constexpr std::chrono::milliseconds kMaxRetryDelay{4000};
    // A segment answered with an HTTP error this many times in a row is skipped.
    static constexpr unsigned kMaxHTTPErrorsPerSegment = 3;
    // A segment larger than this is refused.
    static constexpr size_t kMaxSegmentBytes = 64u * 1024u * 1024u;

    // The context is not owned: the context owns its reader.
    static std::shared_ptr<KRVNHLSStreamReader> initWithContext(std::weak_ptr<KRVNHLSClientContext> context);
    ~KRVNHLSStreamReader();
    KRVNHLSStreamReader(const KRVNHLSStreamReader&) = delete;
    KRVNHLSStreamReader& operator=(const KRVNHLSStreamReader&) = delete;

    // Starts a download when one is due.
    void prebuffer();
    // One read of at most `length` bytes, always whole 192-byte units. When few bytes
    // wait it first waits (up to the low-water wait) for more. The block gets the waiting
    // units, or null packets when none wait, or nothing once the ended stream is exhausted;
    // it is called at most once, before the method returns, and not at all once stopped.
    void readDataOfLength(uint64_t length, const DataBlock& completionBlock);
    // The next read starts again with the oldest repaired unit still kept.
    void resetConnection();
    // Nothing more is read or downloaded; the repaired bytes are dropped.
    void stopReading();

    bool stopped() const { return stopped_.load(); }
    bool doneReadingData() const { return doneReadingData_.load(); }
    bool isBuffering() const { return isBuffering_.load(); }
    // The ended playlist is exhausted and every repaired byte has been read.
    bool isAtEnd();
    size_t dataAvailable() { return streamhandler_.dataAvailable(); }
    uint64_t nextMediaSequence() const { return nextMediaSequence_.load(); }
    uint64_t bytesSent() const { return bytesSent_.load(); }

    // The underrun answer for a read of `length` bytes: whole batches of null packets.
    void readNullPacketsOfLength(uint64_t length, const DataBlock& completionBlock);
    // `count` null packets in their 192-byte form, continuity counters 0 to 15 in turn.
    static Bytes dataWithNullPackets(uint64_t count);

    // The wait of a read that finds fewer than kLowWaterMark bytes (tests shorten it).
    void setLowWaterWait(std::chrono::milliseconds wait) { lowWaterWait_.store(wait); }

private:
    explicit KRVNHLSStreamReader(std::weak_ptr<KRVNHLSClientContext> context);

    void _maybeStartLoadingNextSegment();
    void _startLoadingSegment(uint64_t sequence);
    void didGetSegment(uint64_t sequence, std::optional<KRVNHLSPlaylistItem> segment, int errorCode);
    void didLoadSegment(uint64_t sequence, const KRVNHLSPlaylistItem& segment, int status, const std::string& error,
                        const std::string& body);
    // Ends the current attempt; a failure delays the next one.
    void finishAttempt(bool failed);
    void wakeReaders();

    std::weak_ptr<KRVNHLSClientContext> context_;
    KRVNHLSTransportStreamHandler streamhandler_;
    std::atomic<uint64_t> nextMediaSequence_{0};
    std::atomic<bool> sequenceKnown_{false};
    std::atomic<bool> isBuffering_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> doneReadingData_{false};
    std::atomic<uint64_t> bytesSent_{0};
    std::atomic<std::chrono::milliseconds> lowWaterWait_{kLowWaterWait};

    std::mutex mutex_; // the fields below
    std::condition_variable dataArrived_;
    std::optional<KRVNHLSPlaylistItem> currentMediaSegment_;
    std::chrono::steady_clock::time_point segmentLoadingStartTime_;
    std::chrono::steady_clock::time_point retryNotBefore_;
    unsigned failures_ = 0;
    unsigned httpErrors_ = 0;
    double inputBitrate_ = 0;
    uint64_t downloadID_ = 0;
};
