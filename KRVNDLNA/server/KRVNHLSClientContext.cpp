/*
 * Feeds a television from a shared byte store and tracks the remote playlist that names the
 * segments. On the byte side, putData appends transport-stream bytes and
 * availableDataForConnection hands them out from one position per connection; positions count from
 * the store's front, while droppedBytes_, liveEdge_ and startingPoints_ are tied to the whole
 * stream. On the playlist side, an open loads playlists until it reaches a media playlist, then a
 * timer chain on the queue_ strand reloads it and answers a waiting segment request. mutex_ guards
 * the bytes and connections, playlistMutex_ the playlist pointers and running loads. close ends
 * both sides once and for good.
 */
#include "KRVNDLNA/server/KRVNHLSClientContext.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNHLSStreamReader.h"
#include "KRVNDLNA/server/KRVNHTTPConnection.h"
#include "platform/AsciiText.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"
#include "platform/UserDefaults.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>

std::shared_ptr<KRVNHLSClientContext> KRVNHLSClientContext::initWithPlaylistURL(
    const std::string& url, std::shared_ptr<KRVNIOThreadPool> pullThreads)
{
    // The constructor is private, so std::make_shared cannot reach it. The context must be owned
    // by a shared_ptr from the start, because weak_from_this and shared_from_this are used
    // throughout.
    return std::shared_ptr<KRVNHLSClientContext>(new KRVNHLSClientContext(url, std::move(pullThreads)));
}

// The pool must not be null, as both strands take their executor from it. They are built from the
// member pullThreads_, which is declared before them and so is already set, while the parameter
// has been moved from. With two strands, a slow pull does not hold up playlist work by ordering,
// though both share the same threads.
KRVNHLSClientContext::KRVNHLSClientContext(std::string url, std::shared_ptr<KRVNIOThreadPool> pullThreads)
    : playlistURL_(std::move(url)), pullThreads_(std::move(pullThreads)),
      pullExecutor_(boost::asio::make_strand(pullThreads_->get_executor())),
      queue_(boost::asio::make_strand(pullThreads_->get_executor())), reloadTimer_(queue_)
{
}

KRVNHLSClientContext::~KRVNHLSClientContext()
{
    // Does nothing when the context was closed earlier. A running playlist load holds a shared
    // pointer to the context, so no load is still under way when this runs.
    close();
}

std::string KRVNHLSClientContext::contextID() const
{
    std::lock_guard lock(mutex_);
    return contextID_;
}

void KRVNHLSClientContext::setContextID(const std::string& contextID)
{
    std::lock_guard lock(mutex_);
    contextID_ = contextID;
}

bool KRVNHLSClientContext::isMirror() const
{
    const size_t colon = playlistURL_.find(':');
    // Only the text before the first colon counts, in any letter case: "Mirror:x" is a mirror URL,
    // while a URL without a colon is not.
    return colon != std::string::npos && platform::AsciiText::lowered(playlistURL_.substr(0, colon)) == "mirror";
}

std::string KRVNHLSClientContext::rendererAlias() const
{
    std::lock_guard lock(mutex_);
    return rendererAlias_;
}

void KRVNHLSClientContext::setRendererAlias(const std::string& alias)
{
    std::lock_guard lock(mutex_);
    rendererAlias_ = alias;
}

// The list has its own mutex, so adding or listing readers does not wait for a store operation
// under mutex_.
void KRVNHLSClientContext::addReader(const std::shared_ptr<KRVNScreenClientResponse>& response)
{
    std::lock_guard lock(readersMutex_);
    std::erase_if(readers_, [](const auto& reader) { return reader.expired(); });
    readers_.push_back(response);
}

// Returns owning pointers, so the caller can go on using the responses after the lock is released,
// even if their other owners let go meanwhile.
std::vector<std::shared_ptr<KRVNScreenClientResponse>> KRVNHLSClientContext::readers() const
{
    std::vector<std::shared_ptr<KRVNScreenClientResponse>> live;
    std::lock_guard lock(readersMutex_);
    for (const auto& reader : readers_) {
        if (auto held = reader.lock()) {
            live.push_back(std::move(held));
        }
    }
    return live;
}

void KRVNHLSClientContext::addConnection(const std::shared_ptr<KRVNHTTPConnection>& connection)
{
    if (!connection) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Connections that ended leave the list here, so it holds only live ones; what they had
    // read goes with them, or it would hold the store back from compaction for good (the
    // live edge they reached stays known: liveEdge_).
    std::erase_if(connections_, [this](const Reader& reader) {
        auto held = reader.connection.lock();
        if (held && !held->isDead()) {
            return false;
        }
        connectionDataPointers_.erase(reader.sequenceID);
        joining_.erase(reader.sequenceID);
        return true;
    });
    // The id is kept beside the weak pointer because the connection may be gone when its position
    // has to be erased, and could no longer be asked for it.
    connections_.push_back({connection->sequenceID(), connection});
}

// Lists each connection that some owner still holds, including one that is already dead, since
// isDead is not checked here.
std::vector<std::shared_ptr<KRVNHTTPConnection>> KRVNHLSClientContext::connections() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<KRVNHTTPConnection>> live;
    for (const auto& reader : connections_) {
        if (auto held = reader.connection.lock()) {
            live.push_back(std::move(held));
        }
    }
    return live;
}

// Drops the positions of ended connections just before a compaction, so that they do not hold the
// minimum down. The list entries themselves stay until the next addConnection.
void KRVNHLSClientContext::cleanUpDataPointers()
{
    for (const auto& reader : connections_) {
        auto held = reader.connection.lock();
        if (!held || held->isDead()) {
            connectionDataPointers_.erase(reader.sequenceID);
            joining_.erase(reader.sequenceID);
        }
    }
}

uint64_t KRVNHLSClientContext::getMinimumDataPointer() const
{
    if (connectionDataPointers_.empty()) {
        // With no positions held, nobody needs the stored bytes, so the whole length is returned
        // and a compaction empties the store. A connection still waiting to join has no position
        // and does not hold bytes back.
        return streamData_.length();
    }
    uint64_t minimum = UINT64_MAX;
    for (const auto& [id, position] : connectionDataPointers_) {
        minimum = std::min(minimum, position);
    }
    return minimum;
}

uint64_t KRVNHLSClientContext::getMaximumDataPointer() const
{
    uint64_t maximum = 0;
    for (const auto& [id, position] : connectionDataPointers_) {
        maximum = std::max(maximum, position);
    }
    return maximum;
}

// Positions count from the store's front, so they must move whenever its front does. After 300
// bytes are removed, positions 300 and 450 become 0 and 150.
void KRVNHLSClientContext::updateConnectionDataPointers(uint64_t removed)
{
    for (auto& [id, position] : connectionDataPointers_) {
        position = position >= removed ? position - removed : 0;
    }
}

uint64_t KRVNHLSClientContext::droppedLength() const
{
    std::lock_guard lock(mutex_);
    return droppedBytes_;
}

void KRVNHLSClientContext::setCompactionThreshold(uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    compactionThreshold_ = bytes;
}

void KRVNHLSClientContext::putData(const Bytes& bytes)
{
    std::lock_guard lock(mutex_);
    if (closed_.load()) {
        // A pull that was under way when the context closed: nobody reads the store any more.
        return;
    }
    // Compaction runs before the new bytes are appended, in a fixed order: forget ended readers,
    // find the slowest position, cut the store there, then shift the positions and droppedBytes_
    // by the same amount. Position plus droppedBytes_ thus stays the same stream offset: with 1000
    // bytes dropped earlier and 300 now, position 450 (offset 1450) becomes 150 with droppedBytes_
    // at 1300.
    if (streamData_.length() > compactionThreshold_) {
        cleanUpDataPointers();
        const uint64_t minimum = getMinimumDataPointer();
        streamData_.clearUntil(minimum);
        updateConnectionDataPointers(minimum);
        droppedBytes_ += minimum;
        // Starting points are stream offsets in ascending order, so the outdated ones are at the
        // front. Removing them here keeps the subtraction of droppedBytes_ from a point in
        // availableDataForConnection from wrapping below zero.
        while (!startingPoints_.empty() && startingPoints_.front() < droppedBytes_) {
            startingPoints_.pop_front();
        }
        KRVNLog(this, "Compacted the stream store of context {} by {} bytes, {} kept", contextID_, minimum,
                streamData_.length());
    }
    // The scanner is given the stream offset of the first new byte. It has to be computed after
    // the compaction and before the append; dropped plus stored length is the same before and
    // after a compaction, but grows with the append.
    for (const uint64_t point : scanner_.scan(bytes.data(), bytes.size(), droppedBytes_ + streamData_.length())) {
        startingPoints_.push_back(point);
        if (startingPoints_.size() > kKeptStartingPoints) {
            startingPoints_.pop_front();
        }
    }
    streamData_.appendData(bytes);
}

// The first call for a connection chooses its starting position, and later calls continue from the
// stored one. Without a stored position, reading starts at 0, the oldest byte kept, if the context
// resets for each connection or if nothing has been read or dropped yet.
KRVNHLSClientContext::Bytes KRVNHLSClientContext::availableDataForConnection(const KRVNHTTPConnection& connection,
                                                                             uint64_t withMaxLength, bool* joining)
{
    std::lock_guard lock(mutex_);
    const std::string id = connection.sequenceID();
    uint64_t position = 0;
    if (auto it = connectionDataPointers_.find(id); it != connectionDataPointers_.end()) {
        position = it->second;
    } else if (!shouldResetForEachConnection_.load() && (liveEdge_ > 0 || droppedBytes_ > 0)) {
        // The stream is running: a reader that came in at its live edge would see pictures
        // that refer to ones it never got. It starts where decoding can start. The edge is
        // where the furthest reader got to, whether it is still here or not: with no
        // reader left, the largest position held would be none, and the store's oldest
        // byte lies up to a whole store behind the picture.
        const uint64_t now = platform::Clock::host().nowNanos();
        // liveEdge_ can lie behind the store: a compaction with no positions held also drops bytes
        // nobody read. The second term then moves the edge up to the oldest byte kept. For
        // example, liveEdge_ 1500 with droppedBytes_ 2000 and no reader gives 2000.
        const uint64_t edge = std::max(liveEdge_, droppedBytes_ + getMaximumDataPointer());
        // try_emplace keeps the entry of the first call, so the edge and the start of the wait
        // stay fixed while the connection polls. Otherwise each call would move the target on and
        // restart the timeout.
        const Joiner joiner = joining_.try_emplace(id, Joiner{edge, now}).first->second;
        // The binary search relies on startingPoints_ being in ascending order. With points 1000,
        // 1800 and 2600 and a joiner from 1500, it finds 1800.
        const auto point = std::lower_bound(startingPoints_.begin(), startingPoints_.end(), joiner.from);
        if (point != startingPoints_.end()) {
            position = *point - droppedBytes_;
        } else if (now - joiner.since >= kJoinWaitNanos) {
            KRVNLog(this, "WARNING: connection #{} found no place to start decoding in {:.1f} s; it starts at the live edge",
                    id, static_cast<double>(kJoinWaitNanos) / 1e9);
            // Compaction may have passed the joiner's edge while it waited, as a joiner holds no
            // bytes back. The subtraction would then wrap, so the oldest byte kept is used
            // instead.
            position = joiner.from > droppedBytes_ ? joiner.from - droppedBytes_ : 0;
        } else {
            // Tells the caller that the empty result means waiting for a starting point, not that
            // the connection has read everything.
            if (joining) {
                *joining = true;
            }
            return {};
        }
        joining_.erase(id);
    }
    const uint64_t stored = streamData_.length();
    if (stored <= position || withMaxLength == 0) {
        return {};
    }
    // Cuts the piece to what is stored: from position 450 in a store of 500 bytes, a request for
    // 200 gets 50, and the position becomes 500.
    Bytes piece = streamData_.subdataWithRange(position, std::min<uint64_t>(withMaxLength, stored - position));
    connectionDataPointers_[id] = position + piece.size();
    // Kept as a stream offset and only ever raised, so a slower reader cannot pull the edge back
    // and compaction does not shift it.
    liveEdge_ = std::max(liveEdge_, droppedBytes_ + position + piece.size());
    return piece;
}

void KRVNHLSClientContext::close()
{
    // The exchange lets only the first caller through. The flag is set before either lock is
    // taken, which setPlaylist, loadPlaylist and putData rely on when they check it under their
    // lock.
    if (closed_.exchange(true)) {
        return;
    }
    std::shared_ptr<KRVNHLSStreamReader> reader;
    std::set<uint64_t> requests;
    {
        // The reader and the load ids are taken out under the lock but stopped and cancelled after
        // it is released. A load's completion takes the same mutex to remove its id.
        std::lock_guard lock(playlistMutex_);
        reader = std::move(streamReader_);
        requests.swap(requests_);
        playlist_.reset();
    }
    if (reader) {
        reader->stopReading();
    }
    for (const uint64_t id : requests) {
        platform::HttpClient::shared().cancel(id);
    }
    // The reload timer belongs to the playlist strand. A context being destroyed cannot be
    // reached from there any more; its timer goes with it.
    boost::asio::post(queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->reloadTimer_.cancel();
            self->waiting_ = nullptr;
        }
    });
    // Strong pointers are collected under mutex_ and stopped after it is released, so stopping a
    // connection does not run with the store locked.
    std::vector<std::shared_ptr<KRVNHTTPConnection>> toStop;
    {
        std::lock_guard lock(mutex_);
        for (const auto& reader : connections_) {
            if (auto held = reader.connection.lock()) {
                toStop.push_back(std::move(held));
            }
        }
        // The emptied bytes are counted as dropped, so stream offsets carry on from the end of the
        // store and droppedBytes_ does not fall behind liveEdge_.
        droppedBytes_ += streamData_.length();
        streamData_.clear();
        connectionDataPointers_.clear();
        joining_.clear();
        startingPoints_.clear();
    }
    for (const auto& connection : toStop) {
        connection->stop();
    }
}

std::string KRVNHLSClientContext::httpContentType() const
{
    std::lock_guard lock(mutex_);
    return httpContentType_.empty() ? "video/vnd.dlna.mpeg-tts" : httpContentType_;
}

void KRVNHLSClientContext::setHttpContentType(const std::string& contentType)
{
    std::lock_guard lock(mutex_);
    httpContentType_ = contentType;
}

// The alias is looked up on each call, so a later setRendererAlias changes the answer. For
// receivers with the samsungDLNADescription trait, a type set through setHttpContentType changes
// the HTTP answer but not this one.
std::string KRVNHLSClientContext::didlContentType() const
{
    return KRVNReceiverFamily::traitsOf(rendererAlias()).samsungDLNADescription ? "video/mp4" : httpContentType();
}

std::string KRVNHLSClientContext::protocolInfo() const
{
    return KRVNReceiverFamily::traitsOf(rendererAlias()).samsungDLNADescription
               ? "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000;"
               : "*";
}

std::string KRVNHLSClientContext::contentFeatures() const
{
    return "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000";
}

// Playlist side.

KRVNHLSClientError KRVNHLSClientContext::makeError(int code, std::string description)
{
    return KRVNHLSClientError{code, std::move(description)};
}

KRVNHLSClientContext::Playlist KRVNHLSClientContext::playlist() const
{
    std::lock_guard lock(playlistMutex_);
    return playlist_;
}

KRVNHLSClientContext::Playlist KRVNHLSClientContext::variantPlaylist() const
{
    std::lock_guard lock(playlistMutex_);
    return variantPlaylist_;
}

int64_t KRVNHLSClientContext::currentStreamIndex() const
{
    std::lock_guard lock(playlistMutex_);
    return currentStreamIndex_;
}

void KRVNHLSClientContext::setPlaylist(Playlist playlist)
{
    std::lock_guard lock(playlistMutex_);
    // The flag has to be checked under the lock. close sets it before taking this lock to reset
    // the playlist, so a playlist stored just before is still dropped, and one that comes after is
    // refused.
    if (!closed_.load()) {
        playlist_ = std::move(playlist);
    }
}

std::shared_ptr<KRVNHLSStreamReader> KRVNHLSClientContext::streamReader()
{
    std::lock_guard lock(playlistMutex_);
    if (!streamReader_) {
        // The reader gets a weak pointer, since the context owns the reader and a strong one back
        // would keep both alive.
        streamReader_ = KRVNHLSStreamReader::initWithContext(weak_from_this());
        if (closed_.load()) {
            // A closed context still answers, with a reader that reads nothing.
            streamReader_->stopReading();
        }
    }
    return streamReader_;
}

int64_t KRVNHLSClientContext::currentMediaSequence() const
{
    const Playlist current = playlist();
    return current ? current->mediaSequence() : 0;
}

// The variant's URL is preferred, so reloads ask for the address chosen from the master playlist.
// An empty master playlist yields index 0 with no entry behind it; the size test catches that and
// falls through to the current playlist, or to nothing.
std::optional<std::string> KRVNHLSClientContext::currentStreamPlaylistURL() const
{
    std::lock_guard lock(playlistMutex_);
    if (variantPlaylist_ && currentStreamIndex_ >= 0 &&
        static_cast<size_t>(currentStreamIndex_) < variantPlaylist_->items().size()) {
        return variantPlaylist_->items()[static_cast<size_t>(currentStreamIndex_)].URL();
    }
    if (playlist_) {
        return playlist_->URL();
    }
    return std::nullopt;
}

// After a changed playlist didReload asks for the last entry's duration, after an unchanged one
// for half the target duration, so a playlist that is late is looked at sooner. With a target of
// 10 and a last entry of 9.5 seconds, the waits are 9.5 and 5 seconds.
double KRVNHLSClientContext::reloadDelayForPlaylist(const KRVNHLSPlaylist& playlist, bool minimumInitialDelay)
{
    double delay = 0;
    if (minimumInitialDelay || playlist.targetDuration() == 0) {
        if (!playlist.items().empty()) {
            delay = playlist.items().back().duration();
        }
    } else {
        delay = static_cast<double>(playlist.targetDuration()) / 2.0;
    }
    // Written as a negated comparison so that NaN is caught too, along with zero, negative values
    // and an empty playlist. The finite test catches infinity, and all of them become the default
    // of 10 seconds.
    if (!(delay > 0) || !std::isfinite(delay)) {
        delay = kDefaultReloadDelay;
    }
    // A playlist that claims hours per segment still gets looked at now and then.
    return std::min(delay, 60.0);
}

// With five entries, setting 0 gives index 3, setting 1 gives 5 / 2 - 1 = 1, and other values give
// 0. The count is made signed first, so one entry gives -1, which is raised to 0, instead of
// wrapping around.
int64_t KRVNHLSClientContext::variantIndexForSetting(int64_t setting, size_t count)
{
    const int64_t n = static_cast<int64_t>(count);
    int64_t index = 0;
    if (setting == 0) {
        index = n - 2;
    } else if (setting == 1) {
        index = n / 2 - 1;
    }
    return std::max<int64_t>(index, 0);
}

// Failures 1 to 4 wait 0.5, 1, 2 and 4 seconds; from the fifth on, the doubled 8 is cut to 5. The
// loop ends once the maximum is reached, so a long run of failures cannot overflow the delay.
double KRVNHLSClientContext::retryDelayAfterFailures(unsigned failures)
{
    double delay = kFirstRetryDelay;
    for (unsigned i = 1; i < failures && delay < kMaxRetryDelay; ++i) {
        delay *= 2;
    }
    return std::min(delay, kMaxRetryDelay);
}

void KRVNHLSClientContext::loadPlaylistWithURL(const std::string& url, PlaylistBlock completionBlock)
{
    loadPlaylist(url, std::move(completionBlock), true);
}

void KRVNHLSClientContext::loadPlaylist(const std::string& url, PlaylistBlock completionBlock, bool onMainLoop)
{
    KRVNLog(this, "Loading playlist: {}", url);
    // The raw this pointer stays valid because deliver runs either inside this call or inside the
    // load's completion, which holds the context. With onMainLoop false the block runs on
    // whichever thread delivers, so it must move to the strand itself.
    auto deliver = [this, url, onMainLoop, block = std::move(completionBlock)](Playlist playlist,
                                                                               std::string failure) {
        Error error;
        if (!playlist) {
            KRVNLog(this, "Failed to load playlist {} ({})", url, failure);
            error = makeError(KRVNHLSClientError::kNoPlaylist, failure);
        } else {
            std::string entries;
            for (const auto& item : playlist->items()) {
                entries += "\n" + item.description();
            }
            KRVNLog(this, "Loaded playlist {}{}", playlist->description(), entries);
        }
        if (onMainLoop) {
            platform::MainLoop::runOnMain([block, playlist, error] { block(playlist, error); });
        } else {
            block(playlist, error);
        }
    };
    if (!platform::HttpClient::isAllowedURL(url)) {
        // The mirror URL, or a scheme this client does not speak: nothing to load.
        deliver(nullptr, "not an http or https URL");
        return;
    }
    platform::HttpRequest request;
    request.url = url;
    request.timeout = kPlaylistLoadTimeout;
    request.connectTimeout = kPlaylistLoadTimeout;
    request.maxResponseBytes = kMaxPlaylistBytes;
    // The completion holds the context: a load ends within its time limit, and closing
    // the context cancels it (its completion then reports the cancellation).
    auto idBox = std::make_shared<uint64_t>(0);
    // The lock is held from the start of the load until its id is recorded. If a quick completion
    // could run in between, it would erase nothing, and the id inserted afterwards would stay in
    // requests_ for good.
    std::lock_guard lock(playlistMutex_);
    *idBox = platform::HttpClient::shared().performAsync(
        request, [self = shared_from_this(), url, deliver, idBox](platform::HttpResponse response) {
            {
                // The id was stored under this lock before the completion could take it.
                std::lock_guard lock(self->playlistMutex_);
                self->requests_.erase(*idBox);
            }
            if (!response.ok()) {
                deliver(nullptr, response.error.empty() ? "no response" : response.error);
                return;
            }
            if (response.status < 200 || response.status > 299) {
                deliver(nullptr, "HTTP status " + std::to_string(response.status));
                return;
            }
            // After a redirect, the address that finally answered becomes the base, since HLS
            // resolves relative entries against the address the playlist came from. The requested
            // URL serves when the response names none.
            const std::string base = response.effectiveUrl.empty() ? url : response.effectiveUrl;
            auto playlist = std::make_shared<const KRVNHLSPlaylist>(base, response.body);
            if (!playlist->isValid()) {
                deliver(nullptr, "the answer is no HLS playlist");
                return;
            }
            deliver(playlist, {});
        });
    // Covers a close that runs at the same time: either its flag is seen here and the load is
    // cancelled, or the id is recorded before close takes the lock, and close cancels it.
    if (closed_.load()) {
        platform::HttpClient::shared().cancel(*idBox);
    } else {
        requests_.insert(*idBox);
    }
}

void KRVNHLSClientContext::openWithCompletionBlock(ErrorBlock completionBlock)
{
    {
        std::lock_guard lock(playlistMutex_);
        // Forgets the variant of an earlier open, so that its URL is not taken for the current
        // stream while the new playlist loads.
        currentStreamIndex_ = -1;
    }
    loadPlaylist(
        playlistURL_,
        [weak = weak_from_this(), block = std::move(completionBlock)](Playlist playlist, Error) {
            // The context may be released between the end of the load and the block's turn on the
            // main loop. The caller still gets its one answer, with an error. The load's own error
            // is ignored, as a null playlist is reported with the same code.
            auto self = weak.lock();
            if (!self) {
                block(makeError(KRVNHLSClientError::kNoPlaylist, "the stream context is gone"));
                return;
            }
            self->openWithPlaylist(std::move(playlist), block, 1);
        },
        true);
}

void KRVNHLSClientContext::openWithPlaylist(Playlist playlist, ErrorBlock completionBlock)
{
    openWithPlaylist(std::move(playlist), std::move(completionBlock), 1);
}

// Calls itself through a load for each master playlist until a media playlist turns up. Every path
// either calls the completion once or hands it on to the next load, and a new path must keep to
// that.
void KRVNHLSClientContext::openWithPlaylist(Playlist playlist, ErrorBlock completionBlock, int depth)
{
    if (!playlist) {
        completionBlock(makeError(KRVNHLSClientError::kNoPlaylist, "no playlist could be loaded"));
        return;
    }
    if (closed_.load()) {
        completionBlock(makeError(KRVNHLSClientError::kNoPlaylist, "the stream context was closed"));
        return;
    }
    if (playlist->isStreamPlaylist()) {
        KRVNLog(this, "Found stream playlist: {}", playlist->URL().value_or("(null)"));
        setPlaylist(playlist);
        // Safe to request for an ended playlist as well: scheduleReload checks for that on the
        // strand and arms nothing.
        schedulePlaylistReloadWithMinimumInitialDelay(true);
        completionBlock(std::nullopt);
        return;
    }
    // Tested after the media playlist case, so masters at depths 1 to 3 are followed, a media
    // playlist at depth 4 is accepted, and only a master at depth 4 is refused.
    if (depth >= kMaxPlaylistDepth) {
        KRVNLog(this, "ERROR: master playlists nested {} deep at {}; giving up", depth,
                playlist->URL().value_or("(null)"));
        completionBlock(makeError(KRVNHLSClientError::kNoPlaylist, "master playlists nested too deep"));
        return;
    }
    const int64_t setting = platform::UserDefaults::standardUserDefaults().integerForKey(kBandwidthSettingKey);
    {
        // The playlist and the index change under one lock, so a reader never pairs the new index
        // with the old entries. The block must end before currentStreamPlaylistURL is called,
        // which takes the same non-recursive mutex.
        std::lock_guard lock(playlistMutex_);
        if (variantPlaylist_) {
            KRVNLog(this, "DEBUG: more than 2 levels of playlists!");
        }
        variantPlaylist_ = playlist;
        currentStreamIndex_ = variantIndexForSetting(setting, playlist->items().size());
    }
    const auto url = currentStreamPlaylistURL();
    if (!url) {
        completionBlock(makeError(KRVNHLSClientError::kNoPlaylist, "the playlist lists no stream"));
        return;
    }
    KRVNLog(this, "Chose variant {} of {} (setting {}): {}", currentStreamIndex(), playlist->items().size(), setting,
            *url);
    loadPlaylist(
        *url,
        [weak = weak_from_this(), block = std::move(completionBlock), depth](Playlist next, Error) {
            auto self = weak.lock();
            if (!self) {
                block(makeError(KRVNHLSClientError::kNoPlaylist, "the stream context is gone"));
                return;
            }
            self->openWithPlaylist(std::move(next), block, depth + 1);
        },
        true);
}

// A failed load leaves the earlier playlist in place and passes the load's error on.
void KRVNHLSClientContext::openNativeHLS(ErrorBlock completionBlock)
{
    loadPlaylist(
        playlistURL_,
        [weak = weak_from_this(), block = std::move(completionBlock)](Playlist playlist, Error error) {
            if (auto self = weak.lock(); self && playlist) {
                self->setPlaylist(playlist);
            }
            block(error);
        },
        true);
}

void KRVNHLSClientContext::schedulePlaylistReloadWithMinimumInitialDelay(bool minimumInitialDelay)
{
    // The timer and the failure count belong to the strand, while opens call this from the main
    // loop, hence the post. The weak pointer keeps a queued step from prolonging the context's
    // life.
    boost::asio::post(queue_, [weak = weak_from_this(), minimumInitialDelay] {
        if (auto self = weak.lock()) {
            self->scheduleReload(minimumInitialDelay);
        }
    });
}

void KRVNHLSClientContext::scheduleReload(bool minimumInitialDelay)
{
    const Playlist current = playlist();
    if (!current || current->isEndlist() || closed_.load()) {
        return;
    }
    const double delay = reloadDelayForPlaylist(*current, minimumInitialDelay);
    KRVNLog(this, "Will reload playlist {} in {:.2f} seconds", current->URL().value_or("(null)"), delay);
    armReload(delay, current);
}

void KRVNHLSClientContext::armReload(double delaySeconds, const Playlist& expected)
{
    // One timer: arming it again ends the wait of an older chain.
    reloadTimer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(delaySeconds)));
    reloadTimer_.async_wait(boost::asio::bind_executor(
        queue_, [weak = weak_from_this(), expected](boost::system::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->closed_.load()) {
                return;
            }
            // Compares the object, not its contents: a different playlist set since then ends this
            // chain. Holding expected keeps its address from being reused by a newer playlist,
            // which would make the two look the same.
            if (self->playlist() != expected) {
                KRVNLog(self.get(), "Switched playlists.");
                return;
            }
            self->reloadStreamPlaylistWithCompletionBlock();
        }));
}

void KRVNHLSClientContext::reloadStreamPlaylistWithCompletionBlock()
{
    if (closed_.load()) {
        return;
    }
    const auto url = currentStreamPlaylistURL();
    const Playlist remembered = playlist();
    if (!url || !remembered) {
        return;
    }
    ++reloadCount_;
    loadPlaylist(
        *url,
        [weak = weak_from_this(), remembered](Playlist loaded, Error) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // The load's completion does not run on the strand, so the result is posted there. The
            // strong pointer keeps the context alive until didReload has run.
            boost::asio::post(self->queue_, [self, remembered, loaded] { self->didReload(remembered, loaded); });
        },
        false);
}

void KRVNHLSClientContext::didReload(Playlist remembered, Playlist loaded)
{
    if (closed_.load()) {
        return; // a load that ends after the close is dropped
    }
    if (!loaded) {
        // Each failure waits longer before the next try, so an origin that is down is not
        // asked in a tight loop; the current playlist stays in use meanwhile.
        ++reloadFailures_;
        const double delay = retryDelayAfterFailures(reloadFailures_);
        KRVNLog(this, "WARNING: reloading the playlist failed ({} in a row); trying again in {:.2f} seconds",
                reloadFailures_, delay);
        armReload(delay, remembered);
        return;
    }
    reloadFailures_ = 0;
    // The end mark is compared separately, so a playlist that only gained it counts as changed.
    // Reloads then stop, and a waiting request learns that the stream has ended. When nothing
    // changed, the old object stays current.
    if (loaded->isEqualToPlaylist(*remembered) && loaded->isEndlist() == remembered->isEndlist()) {
        KRVNLog(this, "Playlist did not change! Scheduling a reload.");
        scheduleReload(false);
        return;
    }
    setPlaylist(loaded);
    scheduleReload(true);
    if (waiting_) {
        // The waiter answers and leaves, or stays for the next reload.
        Waiter waiter = waiting_;
        // The waiter runs from a copy, so clearing waiting_ does not destroy the function in use.
        // If its block asks for another segment, that request is posted and sets waiting_ only
        // after this step, so it is not cleared here.
        if (waiter(*loaded)) {
            waiting_ = nullptr;
        }
    }
}

// A playlist starting at 100 with five entries answers 100 to 104 at once, reports 99 as too old,
// and lets 105 wait for a reload if the stream is live. The check and the storing of the waiter
// share one strand turn, so no reload can slip in between and be missed.
void KRVNHLSClientContext::mediaSegmentWithMediaSequence(int64_t sequence, SegmentBlock handlerBlock)
{
    boost::asio::post(queue_, [weak = weak_from_this(), sequence, block = std::move(handlerBlock)] {
        auto self = weak.lock();
        if (!self || self->closed_.load()) {
            return; // a closed context answers nothing; its reader has stopped
        }
        const Playlist current = self->playlist();
        if (!current) {
            block(std::nullopt, makeError(KRVNHLSClientError::kNoPlaylist, "no playlist"));
            return;
        }
        // Answers from a playlist when it settles the request; false to keep waiting.
        auto answer = [sequence, block](const KRVNHLSPlaylist& playlist, bool first) {
            // The sign is tested first, because a negative number cast to unsigned would become a
            // huge sequence number.
            if (sequence >= 0 && playlist.containsSequenceNumber(static_cast<uint64_t>(sequence))) {
                block(*playlist.mediaSegmentWithSequenceNumber(static_cast<uint64_t>(sequence)), std::nullopt);
                return true;
            }
            if (sequence < playlist.mediaSequence()) {
                block(std::nullopt, makeError(KRVNHLSClientError::kSequenceTooOld,
                                              "the segment has left the playlist"));
                return true;
            }
            if (playlist.isEndlist()) {
                block(std::nullopt, makeError(KRVNHLSClientError::kSequencePastEnd, "past the end of the playlist"));
                return true;
            }
            const int64_t next = playlist.mediaSequence() + static_cast<int64_t>(playlist.items().size());
            // If 105 is waiting and a reload brings numbers 0 to 4, next is 5 and the request
            // fails instead of waiting for a hundred segments. A number equal to next keeps
            // waiting, as it is the very next one due. The first look skips this test, having no
            // earlier playlist to compare with.
            if (!first && sequence > next) {
                // The playlist now ends before the number asked for, though it went past
                // it before: the origin started its numbering again.
                block(std::nullopt, makeError(KRVNHLSClientError::kSequenceTooOld,
                                              "the playlist's numbering started again"));
                return true;
            }
            return false;
        };
        if (answer(*current, true)) {
            return;
        }
        // Replaces a request that was already waiting, whose block is then dropped without being
        // called.
        self->waiting_ = [answer](const KRVNHLSPlaylist& playlist) { return answer(playlist, false); };
    });
}

void KRVNHLSClientContext::mediaSegmentURLWithMediaSequence(int64_t sequence, SegmentURLBlock handlerBlock)
{
    // Passes errors on unchanged with no URL, and the block runs on the playlist strand like the
    // segment block it wraps.
    mediaSegmentWithMediaSequence(
        sequence, [block = std::move(handlerBlock)](std::optional<KRVNHLSPlaylistItem> segment, Error error) {
            block(segment ? std::optional<std::string>(segment->URL()) : std::nullopt, error);
        });
}
