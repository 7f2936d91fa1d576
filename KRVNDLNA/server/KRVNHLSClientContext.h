#pragma once

#include "KRVNDLNA/server/DataBuffer.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KRVNHLSPlaylist;
class KRVNHLSStreamReader;
class KRVNHTTPConnection;

// What the local server streams to a television under one id. This is the byte side:
// one shared store of transport-stream bytes with one read position per HTTP connection,
// so that several connections of the same television, or a reconnecting one, share what
// has been fetched. Pulls that fill the store run one at a time on the context's strand
// of the pull threads (pullExecutor), never on the server's I/O threads.
class KRVNHLSClientContext : public std::enable_shared_from_this<KRVNHLSClientContext> {
public:
    using Bytes = DataBuffer::Bytes;
    using PullExecutor = boost::asio::strand<boost::asio::thread_pool::executor_type>;

    // The store is compacted when it holds more than this when bytes are appended.
    static constexpr uint64_t kCompactionThreshold = 100'000'000;

    // A context for the URL, pulling on a strand of the pool.
    // The context keeps the pool (not its threads) alive for as long as it lives.
    static std::shared_ptr<KRVNHLSClientContext> initWithPlaylistURL(
        const std::string& url, std::shared_ptr<boost::asio::thread_pool> pullThreads);
    // A context that is released is closed first.
    ~KRVNHLSClientContext();
    KRVNHLSClientContext(const KRVNHLSClientContext&) = delete;
    KRVNHLSClientContext& operator=(const KRVNHLSClientContext&) = delete;

    std::string contextID() const;
    void setContextID(const std::string& contextID); // by the registry, once
    const std::string& playlistURL() const { return playlistURL_; }
    std::string rendererAlias() const;
    void setRendererAlias(const std::string& alias);
    bool shouldResetForEachConnection() const { return shouldResetForEachConnection_.load(); }
    void setShouldResetForEachConnection(bool value) { shouldResetForEachConnection_.store(value); }

    // The connections that read the byte side (held without owning them).
    void addConnection(const std::shared_ptr<KRVNHTTPConnection>& connection);
    std::vector<std::shared_ptr<KRVNHTTPConnection>> connections() const;

    // Appends to the store, compacting it first when it holds more than the threshold.
    void putData(const Bytes& bytes);
    // The bytes after the connection's position, at most maxLength; the position moves
    // past them. A connection without a position starts at 0 when every connection
    // starts at the oldest byte, else at the largest position held. Empty when nothing
    // follows its position (and then no position is stored for it).
    Bytes availableDataForConnection(const KRVNHTTPConnection& connection, uint64_t withMaxLength);
    uint64_t storedLength() const { return streamData_.length(); }

    // Tells every connection to stop, empties the store; the context stays usable as a store.
    void close();
    bool isClosed() const { return closed_.load(); }

    const PullExecutor& pullExecutor() const { return pullExecutor_; }

    // --- Playlist side ---
    // Called once on the main loop (on the caller's thread without one) with the error
    // code of the domain "com.korvanetv.HLSClient" (1: no playlist could be loaded or
    // opened), 0 on success.
    using OpenCompletion = std::function<void(int errorCode)>;
    // Opens the playlist side for segment reading. The mirror URL has no playlist: its
    // context completes with error 1 and serves its byte side only.
    void openWithCompletionBlock(OpenCompletion completion);
    // Loads the playlist and keeps it unchanged, for relaying it as it is.
    void openNativeHLS(OpenCompletion completion);
    // The segment reader, made on first use.
    std::shared_ptr<KRVNHLSStreamReader> streamReader();
    // The playlist in use; null until one was opened.
    std::shared_ptr<KRVNHLSPlaylist> playlist() const;

    // DLNA descriptors of the stream.
    std::string httpContentType() const;
    std::string didlContentType() const;
    std::string protocolInfo() const;
    std::string contentFeatures() const;

private:
    KRVNHLSClientContext(std::string url, std::shared_ptr<boost::asio::thread_pool> pullThreads);

    // Byte-side steps; called with mutex_ held.
    void cleanUpDataPointers();
    uint64_t getMinimumDataPointer() const;
    uint64_t getMaximumDataPointer() const;
    void updateConnectionDataPointers(uint64_t removed);

    struct Reader {
        std::string sequenceID;
        std::weak_ptr<KRVNHTTPConnection> connection;
    };

    mutable std::mutex mutex_; // the byte side and the connection list
    std::string contextID_;
    const std::string playlistURL_;
    std::string rendererAlias_;
    DataBuffer streamData_;
    std::map<std::string, uint64_t> connectionDataPointers_;
    std::atomic<bool> shouldResetForEachConnection_{false};
    std::vector<Reader> connections_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<KRVNHLSStreamReader> streamReader_;
    std::shared_ptr<KRVNHLSPlaylist> playlist_;
    std::shared_ptr<boost::asio::thread_pool> pullThreads_; // outlives the strand
    PullExecutor pullExecutor_;
};
