#pragma once

#include "KRVNDLNA/server/KRVNHLSClientContext.h"

#include "KRVNCommon/KRVNIOThreadPool.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KRVNRendererDevice;

// The process-wide registry of stream contexts, keyed by their ids. Ids are 40 lower-case
// hexadecimal digits drawn from the system's random source, so a peer cannot guess the
// id of a context it was not given. It also owns the pull threads on which contexts fill
// their stores.
class KRVNHLSClient {
public:
    static constexpr size_t kPullThreads = 4;

    // The registry, created on first use and kept for the life of the process.
    static KRVNHLSClient& sharedClient();
    // A registry of its own (tests).
    KRVNHLSClient();
    ~KRVNHLSClient();
    KRVNHLSClient(const KRVNHLSClient&) = delete;
    KRVNHLSClient& operator=(const KRVNHLSClient&) = delete;

    // Makes and registers a context for the URL (a remote playlist or the mirror URL),
    // serving the device's television (its alias; the device may be null).
    std::shared_ptr<KRVNHLSClientContext> createContextWithPlaylistURL(const std::string& url,
                                                                       const KRVNRendererDevice* forRendererDevice);
    std::shared_ptr<KRVNHLSClientContext> contextWithID(const std::string& contextID) const;
    // Closes and unregisters the context with that id; other contexts stay.
    void closeContextWithID(const std::string& contextID);
    // Closes and unregisters every context.
    void closeAllContexts();
    // Closes and unregisters the contexts of the live mirror stream (whatever opened them)
    // but the one with the id `except` (none by default): when the mirroring session's
    // stream has ended, or a new context opened for it (the session has one live context);
    // remote HLS contexts stay. Answers how many were closed.
    size_t closeMirrorContexts(const std::string& except = {});
    std::vector<std::string> contextIDs() const;

    // A new id: 160 random bits as 40 lower-case hexadecimal digits.
    static std::string generateID();

private:
    void _addContext(const std::shared_ptr<KRVNHLSClientContext>& context);

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<KRVNHLSClientContext>> contexts_;
    std::shared_ptr<KRVNIOThreadPool> pullThreads_ = std::make_shared<KRVNIOThreadPool>(kPullThreads, "KRVNHLSPull");
};
