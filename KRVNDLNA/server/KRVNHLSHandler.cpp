/*
 * Cuts a live stream into segments on a serial queue and serves them from a sliding window. Each
 * pass of loop asks the delegate for a segment through readStream and files it with
 * placeStreamData, while server threads build playlists and look up segments by key. The window
 * and the sequence number change together under mutex_, so a playlist's first segment matches its
 * number. A generation counter separates one start from the next, and the first playlist built
 * from short segments moves cutting from half-second to one-second pieces.
 */
#include "KRVNDLNA/server/KRVNHLSHandler.h"

#include "KRVNDLNA/server/KRVNHTTPConnection.h"
#include "KRVNDLNA/server/KRVNHTTPDataResponse.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/KorvaneTVDelegate.h"

#include <algorithm>
#include <cmath>

// Allocated once and never deleted, so its destructor doesn't run at process exit while other
// threads might still use it.
KRVNHLSHandler& KRVNHLSHandler::defaultHLSHandler()
{
    static KRVNHLSHandler* handler = new KRVNHLSHandler();
    return *handler;
}

KRVNHLSHandler::KRVNHLSHandler() : serialDispatchQueue_("com.korvanetv.hlshandler") {}

// The flag goes down before the queue is stopped: the loop ends only when it sees the flag, so
// stopping first could wait on a job that never finishes.
KRVNHLSHandler::~KRVNHLSHandler()
{
    stopScreenGrabbing();
    serialDispatchQueue_.stop();
}

void KRVNHLSHandler::startScreenGrabbing()
{
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        dataSegmentArray_.emplace();
        playlistSequencNumber_.store(0);
        shouldContinueDataGrabbingForHLS_.store(true);
        // Raising the generation retires a loop that is still running. After a quick stop and
        // start that loop would see the flag true again, and only the changed number makes it
        // leave so the new job behind it on the queue can run.
        generation = ++generation_;
    }
    KRVNLog(this, "Live segmenter started");
    serialDispatchQueue_.async([this, generation] { loop(generation); });
}

void KRVNHLSHandler::stopScreenGrabbing() { shouldContinueDataGrabbingForHLS_.store(false); }

void KRVNHLSHandler::loop(uint64_t generation)
{
    while (shouldContinueDataGrabbingForHLS_.load() && generation_.load() == generation) {
        auto segment = readStream(durationForThinStream());
        if (!segment) {
            // Nobody cuts segments: waiting for them would only spin.
            KRVNLog(this, "ERROR: no delegate cuts segments for the live segmenter; it stops");
            shouldContinueDataGrabbingForHLS_.store(false);
            break;
        }
        // The cut can take a while, so a restart may have happened meanwhile; this segment belongs
        // to the old run and is dropped.
        if (generation_.load() != generation) {
            return; // a newer start owns the window
        }
        placeStreamData(std::move(segment));
    }
    // start replaces the window and raises the generation under this same lock, so an old loop
    // can't clear a window that a newer start has just made.
    std::lock_guard lock(mutex_);
    if (generation_.load() == generation) {
        dataSegmentArray_.reset();
        KRVNLog(this, "Live segmenter stopped");
    }
}

float KRVNHLSHandler::durationForThinStream(const std::string&) const { return initialManifest_.load() ? 0.5f : 1.0f; }

KRVNHLSHandler::Segment KRVNHLSHandler::readStream(double duration)
{
    auto* host = delegate();
    if (!host) {
        return nullptr;
    }
    // The duration goes in as the wanted length and is passed by address, so the delegate can
    // write back another value; the container records whatever it holds afterwards. The start-up
    // mark is likewise read after the cut, so a segment begun in start-up can be filed as regular.
    auto data = host->readDataSegmentOfDuration(&duration);
    if (!data) {
        return nullptr;
    }
    return std::make_shared<KRVNHLSStreamDataContainer>(std::move(*data), duration, initialManifest_.load());
}

void KRVNHLSHandler::placeStreamData(Segment segment)
{
    if (!segment) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (!dataSegmentArray_) {
        return;
    }
    auto& segments = *dataSegmentArray_;
    // Start-up segments are kept until the start-up phase ends (up to a bound); a
    // regular one trims the window to 29.
    const size_t limit = segment->initial() ? kStartupLimit : kWindowLimit;
    if (segment->initial() || segments.size() < kWindowLimit) {
        segments.push_back(std::move(segment));
    }
    // The limit itself is never reached at rest: a regular segment joining 29 makes 30, so the
    // oldest goes and 29 remain; in start-up, 119 plus one drops back to 119. Each removal raises
    // the sequence number by one, keeping it equal to the number of the front segment.
    while (segments.size() >= limit) {
        playlistSequencNumber_.fetch_add(1);
        segments.pop_front();
    }
}

std::vector<std::string> KRVNHLSHandler::getKeysForDataSegments() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    if (dataSegmentArray_) {
        for (const auto& segment : *dataSegmentArray_) {
            keys.push_back(segment->key());
        }
    }
    return keys;
}

// Returns the bytes by value, so a response stays valid after the segment has left the window. The
// search is linear, over at most about a hundred segments.
std::optional<KRVNHLSHandler::Bytes> KRVNHLSHandler::streamElementWithKey(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    if (dataSegmentArray_) {
        for (const auto& segment : *dataSegmentArray_) {
            if (segment->key() == key) {
                return segment->theData();
            }
        }
    }
    return std::nullopt;
}

float KRVNHLSHandler::durationForElementWithKey(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    if (dataSegmentArray_) {
        for (const auto& segment : *dataSegmentArray_) {
            if (segment->key() == key) {
                return static_cast<float>(segment->duration());
            }
        }
    }
    return 0.0f;
}

void KRVNHLSHandler::initialClear()
{
    bool expected = true;
    // Playlist requests can arrive on several threads; the exchange lets just one of them notify
    // the delegate. Nothing here sets the flag back, so a later start keeps cutting one-second
    // segments.
    if (!initialManifest_.compare_exchange_strong(expected, false)) {
        return;
    }
    if (auto* host = delegate()) {
        host->HLSInitialClear();
    }
    KRVNLog(this, "Live segmenter: start-up phase over");
}

std::string KRVNHLSHandler::playlistWithServerURL(const std::optional<std::string>& serverURL)
{
    std::vector<Segment> segments;
    int32_t sequence = 0;
    {
        // Segments and sequence number are copied under one lock so they agree. The copied shared
        // pointers keep the segments alive while the text is built, and the delegate is called
        // without the lock held.
        std::lock_guard lock(mutex_);
        if (dataSegmentArray_) {
            segments.assign(dataSegmentArray_->begin(), dataSegmentArray_->end());
        }
        sequence = playlistSequencNumber_.load();
    }
    if (segments.empty()) {
        return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:0\n#EXT-X-ENDLIST";
    }
    if (segments.back()->duration() < 1.0) {
        initialClear();
    }
    // Every segment's duration, rounded to the nearest second, must fit the target.
    long target = 1;
    // lround takes halves away from zero: 0.5 gives 1, 1.4 gives 1 and 1.6 gives 2, so the target
    // is 2 if all three are listed. It starts at 1, the lowest value it can have here.
    for (const auto& segment : segments) {
        target = std::max(target, std::lround(segment->duration()));
    }
    std::string text = fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}",
                                   target, sequence);
    const std::string base = serverURL.value_or(std::string());
    for (const auto& segment : segments) {
        text += fmt::format("\n#EXTINF:{:.2f},\n{}/thinstream/{}{}", segment->duration(), base, segment->key(),
                            kSegmentExtension);
    }
    return text;
}

std::shared_ptr<KRVNHTTPResponse> KRVNHLSHandler::playlistResponseForConnection(
    const std::shared_ptr<KRVNHTTPConnection>& connection)
{
    KRVNLog(this, "Chromecast: Received playlist request");
    const std::string text = playlistWithServerURL(connection ? connection->server().serverURL() : std::nullopt);
    if (connection) {
        connection->setContentType(std::string(kContentType));
    }
    KRVNLog(this, "Chromecast: Playlist returned");
    return std::make_shared<KRVNHTTPDataResponse>(Bytes(text.begin(), text.end()));
}

std::shared_ptr<KRVNHTTPResponse> KRVNHLSHandler::segmentResponseForURI(
    const std::shared_ptr<KRVNHTTPConnection>& connection, const std::string& uri)
{
    // "/thinstream/ab.ts?x=1" loses its query, then everything up to the last slash, then the
    // extension, leaving "ab". Without a slash, rfind's npos plus one wraps to 0 and the whole
    // path is the key.
    const std::string path = uri.substr(0, uri.find_first_of("?#"));
    std::string key = path.substr(path.rfind('/') + 1);
    const std::string extension = kSegmentExtension;
    if (key.size() > extension.size() && key.compare(key.size() - extension.size(), extension.size(), extension) == 0) {
        key.erase(key.size() - extension.size());
    }
    // Null when the key isn't in the window, for instance because the segment was trimmed before a
    // slow player asked for it. The connection's content type is set only once the data is found.
    auto data = streamElementWithKey(key);
    if (!data) {
        KRVNLog(this, "thinstream//: Segment with key {} is no longer available. Sending Resource not found response",
                key);
        return nullptr;
    }
    KRVNLog(this, "thinstream//: Request data for key {}", key);
    if (connection) {
        connection->setContentType(std::string("video/MP2T"));
    }
    return std::make_shared<KRVNHTTPDataResponse>(std::move(*data));
}
