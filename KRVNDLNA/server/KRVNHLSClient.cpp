/*
 * Keeps the registry of open stream contexts, each under a random id. Creating a context builds it
 * on the shared pull threads, gives it an id and registers it; it can then be found by that id
 * until it is closed. The mutex guards the map alone: closing first takes contexts out under the
 * lock and calls close() after releasing it, so a slow close does not hold up lookups.
 */
#include "KRVNDLNA/server/KRVNHLSClient.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include <array>
#include <cerrno>
#include <random>

#include <sys/random.h>

KRVNHLSClient& KRVNHLSClient::sharedClient()
{
    // Never destroyed: pulls may still run on its threads while the process exits.
    static KRVNHLSClient* client = new KRVNHLSClient();
    return *client;
}

KRVNHLSClient::KRVNHLSClient() = default;

KRVNHLSClient::~KRVNHLSClient()
{
    // The contexts are closed before the threads are joined, so that the join does not wait on
    // streams that are still open.
    closeAllContexts();
    pullThreads_->join();
}

std::string KRVNHLSClient::generateID()
{
    std::array<uint8_t, 20> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what it already has.
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // getrandom cannot fail on a running Linux system; fall back to the
            // library's source rather than to anything predictable.
            std::random_device device;
            for (; got < bytes.size(); ++got) {
                bytes[got] = static_cast<uint8_t>(device());
            }
            break;
        }
        got += static_cast<size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    id.reserve(40);
    for (uint8_t byte : bytes) {
        // Each byte gives two digits, high half first: 0x3f becomes "3f", and 20 bytes make 40
        // characters.
        id.push_back(digits[byte >> 4]);
        id.push_back(digits[byte & 0x0f]);
    }
    return id;
}

void KRVNHLSClient::_addContext(const std::shared_ptr<KRVNHLSClientContext>& context)
{
    std::lock_guard lock(mutex_);
    std::string id;
    do {
        // Drawn and registered under one lock, so two threads cannot claim the same id. The
        // context learns its id before it enters the map, so a lookup finds it complete.
        id = generateID();
    } while (contexts_.count(id) != 0);
    context->setContextID(id);
    contexts_[id] = context;
}

std::shared_ptr<KRVNHLSClientContext> KRVNHLSClient::createContextWithPlaylistURL(
    const std::string& url, const KRVNRendererDevice* forRendererDevice)
{
    auto context = KRVNHLSClientContext::initWithPlaylistURL(url, pullThreads_);
    if (forRendererDevice) {
        // A device without an alias passes an empty one; without a device the alias is not set at
        // all.
        context->setRendererAlias(forRendererDevice->alias().value_or(std::string()));
    }
    _addContext(context);
    KRVNLog(this, "Created stream context {} for {}", context->contextID(), url);
    return context;
}

std::shared_ptr<KRVNHLSClientContext> KRVNHLSClient::contextWithID(const std::string& contextID) const
{
    std::lock_guard lock(mutex_);
    auto it = contexts_.find(contextID);
    // The caller shares ownership, so the context stays valid even if it is closed and removed
    // meanwhile.
    return it == contexts_.end() ? nullptr : it->second;
}

void KRVNHLSClient::closeContextWithID(const std::string& contextID)
{
    std::shared_ptr<KRVNHLSClientContext> context;
    {
        std::lock_guard lock(mutex_);
        auto it = contexts_.find(contextID);
        // An unknown or already closed id is ignored. Of two threads closing the same id, only one
        // finds the entry and closes the context.
        if (it == contexts_.end()) {
            return;
        }
        context = std::move(it->second);
        contexts_.erase(it);
    }
    KRVNLog(this, "Closing stream context {} ({} bytes stored)", contextID, context->storedLength());
    context->close();
}

void KRVNHLSClient::closeAllContexts()
{
    std::map<std::string, std::shared_ptr<KRVNHLSClientContext>> all;
    {
        std::lock_guard lock(mutex_);
        // Empties the registry in one step; a context added after this is not closed here.
        all.swap(contexts_);
    }
    for (auto& [id, context] : all) {
        context->close();
    }
}

size_t KRVNHLSClient::closeMirrorContexts(const std::string& except)
{
    std::vector<std::shared_ptr<KRVNHLSClientContext>> mirrors;
    {
        std::lock_guard lock(mutex_);
        for (auto it = contexts_.begin(); it != contexts_.end();) {
            if (it->second->isMirror() && it->first != except) {
                // The move leaves a null pointer in the map, so the entry is erased before the
                // lock is released. erase returns the next position, which is why only the other
                // branch advances.
                mirrors.push_back(std::move(it->second));
                it = contexts_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& context : mirrors) {
        KRVNLog(this, "Closing the mirror stream context {} ({} bytes stored)", context->contextID(),
                context->storedLength());
        context->close();
    }
    return mirrors.size();
}

std::vector<std::string> KRVNHLSClient::contextIDs() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    for (const auto& [id, context] : contexts_) {
        // A snapshot in ascending id order, the order of the map; contexts may be closed by the
        // time the caller uses it.
        ids.push_back(id);
    }
    return ids;
}
