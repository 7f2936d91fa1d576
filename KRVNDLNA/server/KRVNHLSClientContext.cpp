#include "KRVNDLNA/server/KRVNHLSClientContext.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/KRVNHLSPlaylist.h"
#include "KRVNDLNA/server/KRVNHLSStreamReader.h"
#include "KRVNDLNA/server/KRVNHTTPConnection.h"

#include "platform/MainLoop.h"

#include <algorithm>

std::shared_ptr<KRVNHLSClientContext> KRVNHLSClientContext::initWithPlaylistURL(
    const std::string& url, std::shared_ptr<boost::asio::thread_pool> pullThreads)
{
    return std::shared_ptr<KRVNHLSClientContext>(new KRVNHLSClientContext(url, std::move(pullThreads)));
}

KRVNHLSClientContext::KRVNHLSClientContext(std::string url, std::shared_ptr<boost::asio::thread_pool> pullThreads)
    : playlistURL_(std::move(url)), pullThreads_(std::move(pullThreads)),
      pullExecutor_(boost::asio::make_strand(pullThreads_->get_executor()))
{
}

KRVNHLSClientContext::~KRVNHLSClientContext()
{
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

void KRVNHLSClientContext::addConnection(const std::shared_ptr<KRVNHTTPConnection>& connection)
{
    if (!connection) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Connections that ended leave the list here, so it holds only live ones.
    std::erase_if(connections_, [](const Reader& reader) {
        auto held = reader.connection.lock();
        return !held || held->isDead();
    });
    connections_.push_back({connection->sequenceID(), connection});
}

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

void KRVNHLSClientContext::cleanUpDataPointers()
{
    for (const auto& reader : connections_) {
        auto held = reader.connection.lock();
        if (!held || held->isDead()) {
            connectionDataPointers_.erase(reader.sequenceID);
        }
    }
}

uint64_t KRVNHLSClientContext::getMinimumDataPointer() const
{
    if (connectionDataPointers_.empty()) {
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

void KRVNHLSClientContext::updateConnectionDataPointers(uint64_t removed)
{
    for (auto& [id, position] : connectionDataPointers_) {
        position = position >= removed ? position - removed : 0;
    }
}

void KRVNHLSClientContext::putData(const Bytes& bytes)
{
    std::lock_guard lock(mutex_);
    if (streamData_.length() > kCompactionThreshold) {
        cleanUpDataPointers();
        const uint64_t minimum = getMinimumDataPointer();
        streamData_.clearUntil(minimum);
        updateConnectionDataPointers(minimum);
        KRVNLog(this, "Compacted the stream store by {} bytes, {} kept", minimum, streamData_.length());
    }
    streamData_.appendData(bytes);
}

KRVNHLSClientContext::Bytes KRVNHLSClientContext::availableDataForConnection(const KRVNHTTPConnection& connection,
                                                                             uint64_t withMaxLength)
{
    std::lock_guard lock(mutex_);
    const std::string id = connection.sequenceID();
    uint64_t position = 0;
    if (auto it = connectionDataPointers_.find(id); it != connectionDataPointers_.end()) {
        position = it->second;
    } else if (!shouldResetForEachConnection_.load()) {
        position = getMaximumDataPointer();
    }
    const uint64_t stored = streamData_.length();
    if (stored <= position || withMaxLength == 0) {
        return {};
    }
    Bytes piece = streamData_.subdataWithRange(position, std::min<uint64_t>(withMaxLength, stored - position));
    connectionDataPointers_[id] = position + piece.size();
    return piece;
}

void KRVNHLSClientContext::close()
{
    if (closed_.exchange(true)) {
        return;
    }
    std::vector<std::shared_ptr<KRVNHTTPConnection>> toStop;
    {
        std::lock_guard lock(mutex_);
        for (const auto& reader : connections_) {
            if (auto held = reader.connection.lock()) {
                toStop.push_back(std::move(held));
            }
        }
        streamData_.clear();
        connectionDataPointers_.clear();
    }
    for (const auto& connection : toStop) {
        connection->stop();
    }
}

std::string KRVNHLSClientContext::httpContentType() const
{
    return "video/vnd.dlna.mpeg-tts";
}

std::string KRVNHLSClientContext::didlContentType() const
{
    return rendererAlias() == "SamsungTV" ? "video/mp4" : httpContentType();
}

std::string KRVNHLSClientContext::protocolInfo() const
{
    return rendererAlias() == "SamsungTV"
               ? "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000;"
               : "*";
}

std::string KRVNHLSClientContext::contentFeatures() const
{
    return "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000";
}

namespace {

// Completes an open on the main loop, like a playlist load that has ended.
void completeOnMainLoop(KRVNHLSClientContext::OpenCompletion completion, int errorCode)
{
    if (!completion) {
        return;
    }
    if (platform::MainLoop* loop = platform::MainLoop::main()) {
        loop->post([completion = std::move(completion), errorCode] { completion(errorCode); });
    } else {
        completion(errorCode);
    }
}

bool isHTTPURL(const std::string& url)
{
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

} // namespace

void KRVNHLSClientContext::openWithCompletionBlock(OpenCompletion completion)
{
    if (!isHTTPURL(playlistURL_)) {
        // The mirror stream: nothing to load; its store is filled by the mirror response.
        KRVNLog(this, "Failed to load playlist {} ({})", playlistURL_, "not an HTTP playlist");
    } else {
        KRVNLog(this, "ERROR: Failed to load playlist {} ({})", playlistURL_, "remote playlists cannot be read yet");
    }
    completeOnMainLoop(std::move(completion), 1);
}

void KRVNHLSClientContext::openNativeHLS(OpenCompletion completion)
{
    KRVNLog(this, "ERROR: Failed to load playlist {} ({})", playlistURL_, "remote playlists cannot be read yet");
    completeOnMainLoop(std::move(completion), 1);
}

std::shared_ptr<KRVNHLSStreamReader> KRVNHLSClientContext::streamReader()
{
    std::lock_guard lock(mutex_);
    if (!streamReader_) {
        streamReader_ = KRVNHLSStreamReader::initWithContext(weak_from_this());
    }
    return streamReader_;
}

std::shared_ptr<KRVNHLSPlaylist> KRVNHLSClientContext::playlist() const
{
    std::lock_guard lock(mutex_);
    return playlist_;
}
