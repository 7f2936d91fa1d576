#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/server/DataBuffer.h"
#include "KRVNDLNA/server/KRVNHLSClientError.h"
#include "KRVNDLNA/server/KRVNHLSPlaylist.h"
#include "KRVNDLNA/server/TSRandomAccessScanner.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include "KRVNCommon/KRVNIOThreadPool.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class KRVNHLSStreamReader;
class KRVNHTTPConnection;
class KRVNScreenClientResponse;

// What the local server streams to a television under one id. It has two sides.
//
// The playlist side, for remote HLS: it loads the playlist at its URL, descends from a
// master playlist into one variant (chosen by the "HLSBandWidth_Setting" default), keeps
// the current media playlist and reloads it while the stream is live, and answers which
// segment carries a given media sequence number. Reload timing and segment lookups run
// one at a time on the context's playlist strand; the completions of open requests run
// on the main loop. A failed reload is retried with a growing pause, never at once.
//
// The byte side, for the mirror stream: one shared store of transport-stream bytes with
// one read position per HTTP connection, so that several connections of the same
// television, or a reconnecting one, share what has been fetched. Pulls that fill the
// store run one at a time on the context's strand of the pull threads (pullExecutor),
// never on the server's I/O threads.
class KRVNHLSClientContext : public std::enable_shared_from_this<KRVNHLSClientContext> {
public:
    using Bytes = DataBuffer::Bytes;
    using PullExecutor = boost::asio::strand<KRVNIOThreadPool::executor_type>;
    using Playlist = std::shared_ptr<const KRVNHLSPlaylist>;
    using Error = std::optional<KRVNHLSClientError>;
    using ErrorBlock = std::function<void(Error error)>;
    using PlaylistBlock = std::function<void(Playlist playlist, Error error)>;
    using SegmentBlock = std::function<void(std::optional<KRVNHLSPlaylistItem> segment, Error error)>;
    using SegmentURLBlock = std::function<void(std::optional<std::string> url, Error error)>;

    static constexpr const char* kBandwidthSettingKey = KRVNSettingsKeys::kHLSBandWidth;
    static constexpr std::chrono::seconds kPlaylistLoadTimeout{5};
    // A playlist larger than this is refused.
    static constexpr size_t kMaxPlaylistBytes = 4 * 1024 * 1024;
    // The wait before reloading a playlist whose entries give no duration.
    static constexpr double kDefaultReloadDelay = 10.0;
    // Retries of a failed reload wait this long, doubling up to the maximum.
    static constexpr double kFirstRetryDelay = 0.5;
    static constexpr double kMaxRetryDelay = 5.0;
    // Master playlists nested deeper than this are refused (a playlist naming itself).
    static constexpr int kMaxPlaylistDepth = 4;

    // The store is compacted when it holds more than this when bytes are appended.
    static constexpr uint64_t kCompactionThreshold = 100'000'000;
    // How long a connection that joins the running stream waits for a place where decoding
    // can start (host-clock nanoseconds) before it starts at the live edge as it is.
    static constexpr uint64_t kJoinWaitNanos = 2'000'000'000;
    // The places to start decoding at that the store remembers (the newest).
    static constexpr size_t kKeptStartingPoints = 64;

    // A context for the URL, pulling on a strand of the pool.
    // The context keeps the pool (not its threads) alive for as long as it lives.
    static std::shared_ptr<KRVNHLSClientContext> initWithPlaylistURL(
        const std::string& url, std::shared_ptr<KRVNIOThreadPool> pullThreads);
    // A context that is released is closed first.
    ~KRVNHLSClientContext();
    KRVNHLSClientContext(const KRVNHLSClientContext&) = delete;
    KRVNHLSClientContext& operator=(const KRVNHLSClientContext&) = delete;

    std::string contextID() const;
    void setContextID(const std::string& contextID); // by the registry, once
    const std::string& playlistURL() const { return playlistURL_; }
    // A context of the live mirror stream (its URL's scheme is "mirror"), whose store the
    // mirror responses fill from the engine; every other context reads a remote playlist.
    bool isMirror() const;
    std::string rendererAlias() const;
    void setRendererAlias(const std::string& alias);
    bool shouldResetForEachConnection() const { return shouldResetForEachConnection_.load(); }
    void setShouldResetForEachConnection(bool value) { shouldResetForEachConnection_.store(value); }

    // The connections that read the byte side (held without owning them).
    void addConnection(const std::shared_ptr<KRVNHTTPConnection>& connection);
    std::vector<std::shared_ptr<KRVNHTTPConnection>> connections() const;
    // The mirror responses that read the store (held without owning them): bytes that one of
    // them pulls in wake the others. Responses that have gone leave the list when the next
    // one is added.
    void addReader(const std::shared_ptr<KRVNScreenClientResponse>& response);
    std::vector<std::shared_ptr<KRVNScreenClientResponse>> readers() const;

    // Appends to the store, compacting it first when it holds more than the threshold; a
    // closed context drops what it is given.
    // Transport-stream bytes (whole packets or 192-byte units) are searched for the places
    // where a reader can start decoding (a PAT, its PMT and a key frame, back to back).
    void putData(const Bytes& bytes);
    // The bytes after the connection's position, at most maxLength; the position moves
    // past them. A connection without a position starts at the oldest byte when every
    // connection does, and also when it is the first to read; any other joins the running
    // stream at its live edge: the furthest any connection has read, also one that has
    // since left (a television that drops the stream and opens it again comes back to the
    // live picture, not to the store's oldest byte). It starts at the first place to start
    // decoding at or after that edge, and gets nothing (with `joining` set) until one is
    // stored, for at most kJoinWaitNanos, after which it starts at the edge itself (or the
    // oldest byte kept, when compaction dropped the edge). Empty when nothing follows its
    // position (and then no position is stored for it).
    Bytes availableDataForConnection(const KRVNHTTPConnection& connection, uint64_t withMaxLength,
                                     bool* joining = nullptr);
    uint64_t storedLength() const { return streamData_.length(); }
    // The bytes compaction (and closing) dropped from the store's front so far.
    uint64_t droppedLength() const;
    // The store is compacted when it holds more than this when bytes are appended
    // (kCompactionThreshold unless set; a test sets a smaller one to see compactions soon).
    void setCompactionThreshold(uint64_t bytes);

    // Stops the segment reader and the reloads, cancels playlist loads, tells every
    // connection to stop, empties the store and drops the playlist; the context stays
    // usable as a store.
    void close();
    bool isClosed() const { return closed_.load(); }

    const PullExecutor& pullExecutor() const { return pullExecutor_; }

    // Playlist side.

    // Opens the remote playlist for segment reading: loads it, descends into a variant of
    // a master playlist, keeps the media playlist and starts its reloads while it is live.
    // The block runs once on the main loop, with error 1 when no media playlist opened.
    void openWithCompletionBlock(ErrorBlock completionBlock);
    // Loads the playlist and keeps it unchanged (master or media), without a variant
    // choice and without reloads. The block runs once on the main loop.
    void openNativeHLS(ErrorBlock completionBlock);
    // One load ("GET", 5 s, 2xx, a playlist beginning "#EXTM3U"). The block runs once, on
    // the main loop; the error carries code 1 when nothing usable came.
    void loadPlaylistWithURL(const std::string& url, PlaylistBlock completionBlock);
    // The chosen variant's URL while a valid variant is chosen, else the current playlist's.
    std::optional<std::string> currentStreamPlaylistURL() const;
    // Continues an open with a loaded playlist (none: the load failed).
    void openWithPlaylist(Playlist playlist, ErrorBlock completionBlock);
    // Arms the next reload of a live playlist (none for an ended one).
    void schedulePlaylistReloadWithMinimumInitialDelay(bool minimumInitialDelay);
    // Reloads the current playlist now.
    void reloadStreamPlaylistWithCompletionBlock();
    // The current playlist's media sequence number (0 without one).
    int64_t currentMediaSequence() const;
    // The segment with that number: at once when the current playlist lists it; error 2
    // when it is older than the playlist, 3 when past the end of an ended playlist; else
    // after the reload that brings it (only the latest such request waits). A waiting
    // request whose number the playlist can no longer reach (the window moved past it,
    // or the numbering started again) gets error 2. The block runs on the playlist strand.
    void mediaSegmentWithMediaSequence(int64_t sequence, SegmentBlock handlerBlock);
    void mediaSegmentURLWithMediaSequence(int64_t sequence, SegmentURLBlock handlerBlock);
    // The segment reader, made on first use.
    std::shared_ptr<KRVNHLSStreamReader> streamReader();
    // The current media playlist (or, opened natively, the playlist as loaded); none yet.
    Playlist playlist() const;
    // The master playlist the variant was chosen from.
    Playlist variantPlaylist() const;
    int64_t currentStreamIndex() const;
    // Reloads of the current playlist so far (successful or not).
    uint64_t reloadCount() const { return reloadCount_.load(); }

    // The wait before the next reload: the last entry's duration when asked for the
    // minimum delay or when the playlist has no target duration, else half the target
    // duration; 0 becomes kDefaultReloadDelay.
    static double reloadDelayForPlaylist(const KRVNHLSPlaylist& playlist, bool minimumInitialDelay);
    // The variant index for the bandwidth setting among `count` entries sorted by
    // bandwidth: 0 picks the second highest, 1 the one below the middle, others the lowest.
    static int64_t variantIndexForSetting(int64_t setting, size_t count);
    // The pause before retry number `failures` (1 for the first) of a failed reload.
    static double retryDelayAfterFailures(unsigned failures);

    // DLNA descriptors of the stream. The MIME type is "video/vnd.dlna.mpeg-tts" unless a
    // television that refused it was offered another one of its own list.
    std::string httpContentType() const;
    void setHttpContentType(const std::string& contentType);
    std::string didlContentType() const;
    std::string protocolInfo() const;
    std::string contentFeatures() const;

private:
    KRVNHLSClientContext(std::string url, std::shared_ptr<KRVNIOThreadPool> pullThreads);

    using Waiter = std::function<bool(const KRVNHLSPlaylist& playlist)>;

    void loadPlaylist(const std::string& url, PlaylistBlock completionBlock, bool onMainLoop);
    void openWithPlaylist(Playlist playlist, ErrorBlock completionBlock, int depth);
    void setPlaylist(Playlist playlist);
    // On the playlist strand.
    void scheduleReload(bool minimumInitialDelay);
    void armReload(double delaySeconds, const Playlist& expected);
    void didReload(Playlist remembered, Playlist loaded);
    static KRVNHLSClientError makeError(int code, std::string description);

    // Byte-side steps; called with mutex_ held.
    void cleanUpDataPointers();
    uint64_t getMinimumDataPointer() const;
    uint64_t getMaximumDataPointer() const;
    void updateConnectionDataPointers(uint64_t removed);

    struct Reader {
        std::string sequenceID;
        std::weak_ptr<KRVNHTTPConnection> connection;
    };

    struct Joiner {
        uint64_t from = 0;  // stream offset of the live edge when it came
        uint64_t since = 0; // host-clock nanoseconds
    };

    mutable std::mutex mutex_; // the byte side and the connection list
    mutable std::mutex readersMutex_;
    std::vector<std::weak_ptr<KRVNScreenClientResponse>> readers_;
    std::string contextID_;
    const std::string playlistURL_;
    std::string rendererAlias_;
    std::string httpContentType_;
    DataBuffer streamData_;
    std::map<std::string, uint64_t> connectionDataPointers_;
    // Offsets counted from the stream's first byte, which compaction does not move: the store
    // begins droppedBytes_ into the stream.
    uint64_t droppedBytes_ = 0;
    // The stream offset up to which some connection has been served (0: none yet). It
    // outlives the connections, so that one that comes later joins at the live edge.
    uint64_t liveEdge_ = 0;
    uint64_t compactionThreshold_ = kCompactionThreshold;
    TSRandomAccessScanner scanner_;
    std::deque<uint64_t> startingPoints_;
    std::map<std::string, Joiner> joining_;
    std::atomic<bool> shouldResetForEachConnection_{false};
    std::vector<Reader> connections_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<KRVNIOThreadPool> pullThreads_; // outlives the strands
    PullExecutor pullExecutor_;

    // Playlist side: the pointers under playlistMutex_, the rest on the playlist strand.
    mutable std::mutex playlistMutex_;
    Playlist playlist_;
    Playlist variantPlaylist_;
    int64_t currentStreamIndex_ = -1;
    std::shared_ptr<KRVNHLSStreamReader> streamReader_;
    std::set<uint64_t> requests_; // playlist loads under way
    PullExecutor queue_;          // "com.korvanetv.hlsclient"
    boost::asio::steady_timer reloadTimer_;
    Waiter waiting_;
    unsigned reloadFailures_ = 0;
    std::atomic<uint64_t> reloadCount_{0};
};
