#pragma once

#include "KRVNDLNA/server/KRVNHLSStreamDataContainer.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KorvaneTVDelegate;
class KRVNHTTPConnection;
class KRVNHTTPResponse;

// The live HLS segmenter: cuts the mirror stream into short transport-stream segments
// (asked of the host's delegate with readDataSegmentOfDuration) and keeps a sliding
// window of them, which the local HTTP server offers as the live playlist
// "/korvane_streaming" and the segments "/thinstream/<key>.ts".
//
// It runs between startScreenGrabbing and stopScreenGrabbing, cutting on a serial queue
// of its own. In the start-up phase segments last half a second; the first playlist
// request that finds a segment shorter than a second ends it (the delegate hears
// HLSInitialClear) and later segments last a second. The window holds up to 29 regular
// segments; the media sequence number counts those dropped from its front.
//
// Thread-safe: the window is read by the server's threads under the handler's lock.
class KRVNHLSHandler {
public:
    using Bytes = std::vector<uint8_t>;
    using Segment = std::shared_ptr<KRVNHLSStreamDataContainer>;

    static constexpr size_t kWindowLimit = 30;
    // Start-up segments pile up until a player asks for the playlist; beyond this many
    // (a minute of half-second segments) the oldest go.
    static constexpr size_t kStartupLimit = 120;
    static constexpr const char* kContentType = "application/vnd.apple.mpegurl";
    // Segment URLs end in the key and this extension, which players that check segment
    // names (FFmpeg) require; the route takes the key with or without it.
    static constexpr const char* kSegmentExtension = ".ts";

    // The process's segmenter.
    static KRVNHLSHandler& defaultHLSHandler();

    KRVNHLSHandler();
    // Stops cutting; waits for the cut under way.
    ~KRVNHLSHandler();
    KRVNHLSHandler(const KRVNHLSHandler&) = delete;
    KRVNHLSHandler& operator=(const KRVNHLSHandler&) = delete;

    // Who cuts the segments (not owned; the host's delegate).
    void setDelegate(KorvaneTVDelegate* delegate) { delegate_.store(delegate); }
    KorvaneTVDelegate* delegate() const { return delegate_.load(); }

    void startScreenGrabbing();
    // Any thread: the loop ends after the segment it is cutting, and the window goes.
    void stopScreenGrabbing();
    bool isGrabbing() const { return shouldContinueDataGrabbingForHLS_.load(); }

    // 0.5 during the start-up phase, else 1.0 (the key is not looked at).
    float durationForThinStream(const std::string& key = {}) const;
    // Cuts one segment of about that many seconds (blocks while the delegate cuts it).
    Segment readStream(double duration);
    void placeStreamData(Segment segment);
    std::vector<std::string> getKeysForDataSegments() const;
    std::optional<Bytes> streamElementWithKey(const std::string& key) const;
    // The segment's duration; 0 when no segment has the key.
    float durationForElementWithKey(const std::string& key) const;
    // Ends the start-up phase (once).
    void initialClear();
    bool initialManifest() const { return initialManifest_.load(); }
    int32_t playlistSequencNumber() const { return playlistSequencNumber_.load(); }

    // The playlist text; segment URLs are "<server URL>/thinstream/<key>.ts", or
    // "/thinstream/<key>.ts" without a server URL.
    std::string playlistWithServerURL(const std::optional<std::string>& serverURL);

    // The server's routes.
    std::shared_ptr<KRVNHTTPResponse> playlistResponseForConnection(const std::shared_ptr<KRVNHTTPConnection>& connection);
    std::shared_ptr<KRVNHTTPResponse> segmentResponseForURI(const std::shared_ptr<KRVNHTTPConnection>& connection,
                                                            const std::string& uri);

private:
    void loop(uint64_t generation);

    std::atomic<KorvaneTVDelegate*> delegate_{nullptr};
    std::atomic<bool> shouldContinueDataGrabbingForHLS_{false};
    std::atomic<bool> initialManifest_{true};
    std::atomic<int32_t> playlistSequencNumber_{0};
    std::atomic<uint64_t> generation_{0};
    mutable std::mutex mutex_;
    // None before the first start and after a stop.
    std::optional<std::deque<Segment>> dataSegmentArray_;
    platform::SerialQueue serialDispatchQueue_;
};
