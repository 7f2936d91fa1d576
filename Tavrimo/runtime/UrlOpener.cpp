/*
 * Gives out one process-wide opener, with a null atomic pointer standing for the system's.
 */
#include "Tavrimo/runtime/UrlOpener.h"

#include "KRVNCommon/KRVNTools.h"

#include <atomic>

namespace {

class SystemUrlOpener final : public UrlOpener {
public:
    void openURL(const std::string& url) override { KRVNTools::openURL(url); }
};

std::atomic<UrlOpener*> installedOpener{nullptr};

} // namespace

UrlOpener& UrlOpener::shared()
{
    static SystemUrlOpener system;
    // Pairs with the release in setShared(), so the opener's construction is visible to the thread
    // that loads it.
    UrlOpener* opener = installedOpener.load(std::memory_order_acquire);
    return opener ? *opener : system;
}

void UrlOpener::setShared(UrlOpener* opener) { installedOpener.store(opener, std::memory_order_release); }
