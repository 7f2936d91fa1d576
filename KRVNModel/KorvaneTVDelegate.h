#pragma once

#include "KRVNCommon/KRVNAlertDelegate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class KRVNHTTPConnection;
class KRVNHTTPResponse;
class KRVNPlayerPresentation;

// The host application's delegate of the device layer (the mirroring engine in this
// application). Every operation is optional: a delegate answers only what it implements.
// Operations with a result return std::nullopt (or a null pointer) for "not answered";
// operations without one return false for "not answered" (and then never call a
// completion block). The alert operations come from KRVNAlertDelegate.
//
// The stream reads are called on the HTTP server's pull threads and may block them for
// as long as the delegate waits for data; they are never called on the server's I/O
// threads.
class KorvaneTVDelegate : public KRVNAlertDelegate {
public:
    using Bytes = std::vector<uint8_t>;
    // Transport-stream data and whether every packet goes out in its 192-byte form.
    using TSDataBlock = std::function<void(Bytes data, bool sonyFraming)>;
    // A CMAF fragment with its start time, duration, sequence number and flags.
    using CMAFFragmentBlock =
        std::function<void(Bytes fragment, int64_t startTime, int64_t duration, int64_t sequenceNumber, int64_t flags)>;
    using ResolveBlock = std::function<void(std::optional<std::string> url)>;

    ~KorvaneTVDelegate() override = default;

    // Lets the host answer an HTTP request itself: willRespondWithResponse says whether
    // it wants to (none: not answered); responseForPath gives the response, or null.
    virtual std::optional<bool> willRespondWithResponse(const std::string& path)
    {
        (void)path;
        return std::nullopt;
    }
    virtual std::shared_ptr<KRVNHTTPResponse> responseForPath(const std::string& path,
                                                              const std::shared_ptr<KRVNHTTPConnection>& forConnection,
                                                              bool shouldResetPosition)
    {
        (void)path;
        (void)forConnection;
        (void)shouldResetPosition;
        return nullptr;
    }

    virtual bool korvanetvStatusChanged(int status)
    {
        (void)status;
        return false;
    }
    virtual bool playOnSelectedDevice(const std::shared_ptr<KRVNPlayerPresentation>& device)
    {
        (void)device;
        return false;
    }
    virtual bool didDetectVideosOnPage(const std::vector<std::string>& videos)
    {
        (void)videos;
        return false;
    }
    virtual bool updateTransportStatus(int status)
    {
        (void)status;
        return false;
    }
    virtual bool playbackFailedWithError(int error)
    {
        (void)error;
        return false;
    }
    virtual bool resolveURL(const std::string& url, const std::string& urlBeforeRedirection, ResolveBlock completionBlock)
    {
        (void)url;
        (void)urlBeforeRedirection;
        (void)completionBlock;
        return false;
    }

    // Transport-stream reads. readDataOfLength calls the block once, on the calling
    // thread, with whole 188-byte packets up to the length.
    virtual std::optional<Bytes> readDataSegmentOfDuration(double* duration)
    {
        (void)duration;
        return std::nullopt;
    }
    virtual bool readDataOfLength(uint64_t length, TSDataBlock completionBlock)
    {
        (void)length;
        (void)completionBlock;
        return false;
    }
    // CMAF reads: the block runs exactly once, with one whole fragment (the maximum length
    // is advisory), at once or later from another thread, or with an empty fragment when
    // none came (the wait ended, or the stream did, or a newer read of the same reader took
    // the place of this one while it waited).
    virtual bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFFragmentBlock completionBlock)
    {
        (void)maxLength;
        (void)completionBlock;
        return false;
    }
    // The same read for one reader of the stream, named by an id the caller chooses: each
    // reader gets the initialisation segment first and then the fragments from a place of
    // its own. A delegate that keeps one place for every reader answers the read without it.
    virtual bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFFragmentBlock completionBlock, uint64_t readerID)
    {
        (void)readerID;
        return readCMAFFragmentsOfMaxLength(maxLength, std::move(completionBlock));
    }
    virtual std::optional<std::vector<std::string>> getKeysForDataSegments() { return std::nullopt; }
    virtual std::optional<double> durationForElementWithKey(const std::string& key)
    {
        (void)key;
        return std::nullopt;
    }
    virtual bool HLSInitialClear() { return false; }
    virtual std::optional<double> durationForThinStream(const std::string& key)
    {
        (void)key;
        return std::nullopt;
    }
    virtual bool rokuDeviceDidBecomeActive(const std::shared_ptr<KRVNPlayerPresentation>& device)
    {
        (void)device;
        return false;
    }

    // Stream control the server's readers use when the delegate answers them.
    virtual bool resetStream() { return false; }
    // A reader has joined the running stream at its live edge: the next video frame should
    // be one a decoder can start with (parameter sets and an IDR picture). Any thread; does
    // not block.
    virtual bool requestKeyFrame() { return false; }
    // Whether no stream is being produced (no mirroring session runs).
    virtual std::optional<bool> isIdle() { return std::nullopt; }
    // The television is to play a live stream of its own from its start (a new stream
    // context: its first play, a replay, or the playback taken over at its new address
    // after a move): the positions it reports count from its first data request of that
    // stream. Main thread.
    virtual bool playbackStartsAfresh() { return false; }
};
