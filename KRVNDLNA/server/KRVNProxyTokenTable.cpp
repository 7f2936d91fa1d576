/*
 * Maps tokens to weak references under one mutex; an entry whose context has gone stays, and is
 * counted, until removed or replaced.
 */
#include "KRVNDLNA/server/KRVNProxyTokenTable.h"

void KRVNProxyTokenTable::setContext(const std::string& token, const std::shared_ptr<KRVNProxyContext>& context)
{
    std::lock_guard lock(mutex_);
    entries_[token] = Entry{context, context.get()};
}

std::shared_ptr<KRVNProxyContext> KRVNProxyTokenTable::contextForToken(const std::string& token) const
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(token);
    return it == entries_.end() ? nullptr : it->second.context.lock();
}

void KRVNProxyTokenTable::removeContext(const std::string& token, const KRVNProxyContext* context)
{
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(token);
    // The raw pointer is only compared, so it still identifies the entry once the weak reference
    // has expired.
    if (it != entries_.end() && it->second.identity == context) {
        entries_.erase(it);
    }
}

size_t KRVNProxyTokenTable::count() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}
