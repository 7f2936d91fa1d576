#include "KRVNDLNA/server/KRVNHLSStreamReader.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNHLSClientContext.h"
#include "platform/HttpClient.h"

#include <algorithm>

namespace {

std::chrono::milliseconds retryDelay(unsigned failures)
{
    auto delay = KRVNHLSStreamReader::kFirstRetryDelay;
    for (unsigned i = 1; i < failures && delay < KRVNHLSStreamReader::kMaxRetryDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, KRVNHLSStreamReader::kMaxRetryDelay);
}

} // namespace

std::shared_ptr<KRVNHLSStreamReader> KRVNHLSStreamReader::initWithContext(std::weak_ptr<KRVNHLSClientContext> context)
{
    return std::shared_ptr<KRVNHLSStreamReader>(new KRVNHLSStreamReader(std::move(context)));
}

KRVNHLSStreamReader::KRVNHLSStreamReader(std::weak_ptr<KRVNHLSClientContext> context) : context_(std::move(context)) {}

KRVNHLSStreamReader::~KRVNHLSStreamReader()
{
    stopReading();
}

void KRVNHLSStreamReader::prebuffer()
{
    _maybeStartLoadingNextSegment();
}

void KRVNHLSStreamReader::_maybeStartLoadingNextSegment()
{
    if (stopped_.load()) {
        return;
    }
    const size_t available = streamhandler_.dataAvailable();
    if (!sequenceKnown_.load()) {
        auto context = context_.lock();
        if (!context || !context->playlist()) {
            return; // nothing opened yet
        }
        // The oldest segment the playlist lists, not its live end.
        nextMediaSequence_.store(static_cast<uint64_t>(std::max<int64_t>(context->currentMediaSequence(), 0)));
        sequenceKnown_.store(true);
    }
    if (available < kPrefetchLimit) {
        _startLoadingSegment(nextMediaSequence_.load());
    }
}

void KRVNHLSStreamReader::_startLoadingSegment(uint64_t sequence)
{
    {
        std::lock_guard lock(mutex_);
        if (std::chrono::steady_clock::now() < retryNotBefore_) {
            return; // a failed attempt waits out its pause
        }
    }
    if (stopped_.load() || isBuffering_.exchange(true)) {
        return; // one download at a time
    }
    auto context = context_.lock();
    const auto playlist = context ? context->playlist() : nullptr;
    if (!playlist) {
        isBuffering_.store(false);
        return;
    }
    if (!playlist->mediaSegmentWithSequenceNumber(sequence) && playlist->isEndlist() &&
        static_cast<int64_t>(sequence) >= playlist->mediaSequence()) {
        KRVNLog(this, "Done reading data");
        doneReadingData_.store(true); // the busy flag stays set: nothing follows
        wakeReaders();
        return;
    }
    std::weak_ptr<KRVNHLSStreamReader> weak = weak_from_this();
    context->mediaSegmentWithMediaSequence(
        static_cast<int64_t>(sequence),
        [weak, sequence](std::optional<KRVNHLSPlaylistItem> segment, KRVNHLSClientContext::Error error) {
            if (auto self = weak.lock()) {
                self->didGetSegment(sequence, std::move(segment), error ? error->code : 0);
            }
        });
}

void KRVNHLSStreamReader::didGetSegment(uint64_t sequence, std::optional<KRVNHLSPlaylistItem> segment, int errorCode)
{
    if (stopped_.load()) {
        return;
    }
    if (errorCode != 0) {
        KRVNLog(this, "Couldn't get the next segment URL! code = {}", errorCode);
        if (errorCode == KRVNHLSClientError::kSequencePastEnd) {
            KRVNLog(this, "Done reading data");
            doneReadingData_.store(true);
            wakeReaders();
            return;
        }
        if (errorCode == KRVNHLSClientError::kSequenceTooOld) {
            // The segment is gone for good: go on with the oldest one listed now.
            auto context = context_.lock();
            const auto next = static_cast<uint64_t>(std::max<int64_t>(context ? context->currentMediaSequence() : 0, 0));
            KRVNLog(this, "WARNING: segment {} is no longer listed; going on with segment {}", sequence, next);
            nextMediaSequence_.store(next);
            finishAttempt(false);
            _maybeStartLoadingNextSegment();
            return;
        }
        finishAttempt(true);
        return;
    }
    if (!segment) {
        KRVNLog(this, "Error: didn't receive the requested playlist item, but no error was given!");
        finishAttempt(true);
        return;
    }
    if (!platform::HttpClient::isAllowedURL(segment->URL())) {
        KRVNLog(this, "WARNING: segment {} is no http or https URL ({}); skipping it", sequence, segment->URL());
        nextMediaSequence_.store(sequence + 1);
        finishAttempt(false);
        _maybeStartLoadingNextSegment();
        return;
    }
    platform::HttpRequest request;
    request.url = segment->URL();
    // A segment may take a few times its own length to arrive, never forever.
    const auto duration = std::chrono::duration<double>(std::max(segment->duration(), 1.0));
    request.timeout = std::max<std::chrono::milliseconds>(
        std::chrono::seconds(15), std::chrono::duration_cast<std::chrono::milliseconds>(duration * 4));
    request.connectTimeout = std::chrono::seconds(5);
    request.maxResponseBytes = kMaxSegmentBytes;
    std::lock_guard lock(mutex_);
    currentMediaSegment_ = *segment;
    segmentLoadingStartTime_ = std::chrono::steady_clock::now();
    KRVNLog(this, "Started loading segment (sequence number={} URL={})", sequence, segment->URL());
    std::weak_ptr<KRVNHLSStreamReader> weak = weak_from_this();
    downloadID_ = platform::HttpClient::shared().performAsync(
        request, [weak, sequence, item = *segment](platform::HttpResponse response) {
            if (auto self = weak.lock()) {
                self->didLoadSegment(sequence, item, response.status, response.error, response.body);
            }
        });
}

void KRVNHLSStreamReader::didLoadSegment(uint64_t sequence, const KRVNHLSPlaylistItem& segment, int status,
                                         const std::string& error, const std::string& body)
{
    std::chrono::steady_clock::time_point started;
    {
        std::lock_guard lock(mutex_);
        downloadID_ = 0;
        currentMediaSegment_.reset();
        started = segmentLoadingStartTime_;
    }
    if (stopped_.load()) {
        return;
    }
    if (!error.empty() || status == 0) {
        KRVNLog(this, "WARNING: loading segment {} failed ({}); it is tried again", sequence,
                error.empty() ? "no answer" : error);
        finishAttempt(true);
        return;
    }
    if (status < 200 || status > 299) {
        // An error page is no part of the stream.
        unsigned errors = 0;
        {
            std::lock_guard lock(mutex_);
            errors = ++httpErrors_;
        }
        if (errors >= kMaxHTTPErrorsPerSegment) {
            KRVNLog(this, "WARNING: segment {} was answered with HTTP status {} {} times; skipping it", sequence, status,
                    errors);
            {
                std::lock_guard lock(mutex_);
                httpErrors_ = 0;
            }
            nextMediaSequence_.store(sequence + 1);
            finishAttempt(false);
            _maybeStartLoadingNextSegment();
            return;
        }
        KRVNLog(this, "WARNING: segment {} was answered with HTTP status {}; it is tried again", sequence, status);
        finishAttempt(true);
        return;
    }
    streamhandler_.writeData(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    const double elapsed =
        std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1e-6);
    double bitrate = 0;
    {
        std::lock_guard lock(mutex_);
        if (segment.duration() > 0) {
            inputBitrate_ = static_cast<double>(body.size()) / segment.duration();
        }
        bitrate = inputBitrate_;
        httpErrors_ = 0;
    }
    KRVNLog(this,
            "Finished loading segment (sequence number = {}) in {:.2f} seconds ({:.2f} KB/s). \nSegment duration: "
            "{:.2f} seconds, size: {}, bitrate: {:.2f} bytes/s",
            sequence, elapsed, static_cast<double>(body.size()) / (1024 * elapsed), segment.duration(), body.size(),
            bitrate / 1024);
    if (elapsed > segment.duration()) {
        KRVNLog(this, "WARNING: transfer rate too low! Buffer underruns may occur!");
    }
    nextMediaSequence_.store(sequence + 1);
    finishAttempt(false);
    wakeReaders();
    _maybeStartLoadingNextSegment();
}

void KRVNHLSStreamReader::finishAttempt(bool failed)
{
    {
        std::lock_guard lock(mutex_);
        if (failed) {
            ++failures_;
            retryNotBefore_ = std::chrono::steady_clock::now() + retryDelay(failures_);
        } else {
            failures_ = 0;
            retryNotBefore_ = {};
        }
    }
    isBuffering_.store(false);
}

void KRVNHLSStreamReader::wakeReaders()
{
    std::lock_guard lock(mutex_);
    dataArrived_.notify_all();
}

void KRVNHLSStreamReader::readDataOfLength(uint64_t length, const DataBlock& completionBlock)
{
    if (streamhandler_.dataAvailable() < kPrefetchLimit) {
        _maybeStartLoadingNextSegment();
    }
    if (!doneReadingData_.load() && !stopped_.load() && streamhandler_.dataAvailable() < kLowWaterMark) {
        std::unique_lock lock(mutex_);
        const bool woken = dataArrived_.wait_for(lock, lowWaterWait_.load(), [this] {
            return stopped_.load() || doneReadingData_.load() || streamhandler_.dataAvailable() >= kLowWaterMark;
        });
        if (!woken) {
            KRVNLog(this, "Sleeping..");
        }
    }
    if (stopped_.load()) {
        return;
    }
    const size_t available = streamhandler_.dataAvailable();
    // Whole units only: null packets inserted later must not land inside a unit.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length, available)) /
                        KRVNHLSTransportStreamHandler::kUnitSize * KRVNHLSTransportStreamHandler::kUnitSize;
    if (take > 0) {
        Bytes data = streamhandler_.readDataWithLength(take);
        bytesSent_ += data.size();
        completionBlock(std::move(data));
    } else if (doneReadingData_.load()) {
        completionBlock({});
    } else {
        readNullPacketsOfLength(length, [this, &completionBlock](Bytes data) {
            bytesSent_ += data.size();
            completionBlock(std::move(data));
        });
        KRVNLog(this, "BUFFER UNDERRUN!!!!: stopped = {} Bufering= {}", stopped_.load() ? 1 : 0,
                isBuffering_.load() ? 1 : 0);
    }
    if (available < kPrefetchLimit) {
        _maybeStartLoadingNextSegment();
    }
}

void KRVNHLSStreamReader::readNullPacketsOfLength(uint64_t length, const DataBlock& completionBlock)
{
    const uint64_t count = length / kNullPacketSize / kNullPacketBatch * kNullPacketBatch;
    completionBlock(dataWithNullPackets(count));
}

KRVNHLSStreamReader::Bytes KRVNHLSStreamReader::dataWithNullPackets(uint64_t count)
{
    Bytes data(static_cast<size_t>(count) * kNullPacketSize, 0xFF);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t* unit = data.data() + i * kNullPacketSize;
        unit[0] = unit[1] = unit[2] = unit[3] = 0x00;
        unit[4] = 0x47;
        unit[5] = 0x1F;
        unit[6] = 0xFF;
        unit[7] = static_cast<uint8_t>(0x10 | (i % 16));
    }
    return data;
}

void KRVNHLSStreamReader::resetConnection()
{
    streamhandler_.resetConnection();
}

bool KRVNHLSStreamReader::isAtEnd()
{
    return doneReadingData_.load() && streamhandler_.dataAvailable() == 0;
}

void KRVNHLSStreamReader::stopReading()
{
    if (stopped_.exchange(true)) {
        return;
    }
    uint64_t download = 0;
    {
        std::lock_guard lock(mutex_);
        download = downloadID_;
        downloadID_ = 0;
        dataArrived_.notify_all();
    }
    if (download != 0) {
        platform::HttpClient::shared().cancel(download);
    }
    streamhandler_.clearData();
}
