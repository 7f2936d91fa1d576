/*
 * Ties a media item to the token it is served under. Address, file name and app type are copied
 * from the item at construction, while content type and DLNA profile are read from it on each
 * call. The renderer, proxy URL and token table can change later, so their accessors take one
 * mutex and return copies. The destructor takes the token out of the table.
 */
#include "KRVNDLNA/server/KRVNProxyContext.h"

#include "KRVNDLNA/server/KRVNProxyTokenTable.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"

std::shared_ptr<KRVNProxyContext> KRVNProxyContext::initWithMediaItem(std::shared_ptr<KRVNMediaItem> mediaItem,
                                                                      const std::string& token)
{
    return std::shared_ptr<KRVNProxyContext>(new KRVNProxyContext(std::move(mediaItem), token));
}

KRVNProxyContext::KRVNProxyContext(std::shared_ptr<KRVNMediaItem> mediaItem, const std::string& token)
    : token_(token), mediaItem_(std::move(mediaItem))
{
    // Without an item the copied fields keep their initial values; an item without a URI gives an
    // empty URL_.
    if (mediaItem_) {
        appType_ = mediaItem_->appType();
        URL_ = mediaItem_->uri().value_or(std::string());
        filename_ = mediaItem_->filename();
    }
}

KRVNProxyContext::~KRVNProxyContext()
{
    // The shared pointer held here keeps the table alive until this call; only the table set last
    // is told.
    if (mappingDict_) {
        mappingDict_->removeContext(token_, this);
    }
}

void KRVNProxyContext::setRequestingRendererDevice(std::shared_ptr<KRVNRendererDevice> device)
{
    std::lock_guard lock(mutex_);
    if (device != requestingRendererDevice_) {
        requestingRendererDevice_ = std::move(device);
    }
}

std::shared_ptr<KRVNRendererDevice> KRVNProxyContext::requestingRendererDevice() const
{
    std::lock_guard lock(mutex_);
    return requestingRendererDevice_;
}

std::optional<std::string> KRVNProxyContext::proxyURL() const
{
    std::lock_guard lock(mutex_);
    return proxyURL_;
}

void KRVNProxyContext::setProxyURL(std::optional<std::string> proxyURL)
{
    std::lock_guard lock(mutex_);
    proxyURL_ = std::move(proxyURL);
}

std::optional<std::string> KRVNProxyContext::mainResourceContentType() const
{
    // The count is checked first because front() on an empty list is undefined; the first resource
    // counts as the main one.
    if (!mediaItem_ || mediaItem_->itemResourcesCount() == 0) {
        return std::nullopt;
    }
    return mediaItem_->resourceList().front()->contentType();
}

std::optional<std::string> KRVNProxyContext::mainResourceDLNA_PN() const
{
    if (!mediaItem_ || mediaItem_->itemResourcesCount() == 0) {
        return std::nullopt;
    }
    return mediaItem_->resourceList().front()->DLNA_PN();
}

std::shared_ptr<KRVNProxyTokenTable> KRVNProxyContext::mappingDict() const
{
    std::lock_guard lock(mutex_);
    return mappingDict_;
}

void KRVNProxyContext::setMappingDict(std::shared_ptr<KRVNProxyTokenTable> table)
{
    std::lock_guard lock(mutex_);
    mappingDict_ = std::move(table);
}
