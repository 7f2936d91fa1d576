#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class KRVNProxyContext;

// The media proxy's token table: token text to the context registered under it. The
// table does not own the contexts; a context that has gone answers as unknown. Safe to
// use from any thread.
class KRVNProxyTokenTable {
public:
    // Registers the context under the token, replacing what was registered there.
    void setContext(const std::string& token, const std::shared_ptr<KRVNProxyContext>& context);
    // The living context registered under the token, or null.
    std::shared_ptr<KRVNProxyContext> contextForToken(const std::string& token) const;
    // Removes the entry under the token, but only while it still names this context: a
    // newer context of the same item keeps its entry.
    void removeContext(const std::string& token, const KRVNProxyContext* context);
    size_t count() const;

private:
    mutable std::mutex mutex_;
    struct Entry {
        std::weak_ptr<KRVNProxyContext> context;
        const KRVNProxyContext* identity = nullptr;
    };
    std::map<std::string, Entry> entries_;
};
