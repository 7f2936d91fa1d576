#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class KRVNMediaItem;
class KRVNProxyTokenTable;
class KRVNRendererDevice;

// One proxied playback request: the media item a television is to fetch through the
// media proxy, the token its proxy URL carries, and the television that asks (whose
// renderer mappings decide the content type and DLNA fields of the answer).
//
// The service registers the context in its token table; when the context goes away it
// takes its own entry out, so its proxy URL then answers 404. The accessors are safe
// from any thread (the playback task sets the device while connections read it).
class KRVNProxyContext {
public:
    // Keeps the item and the token; takes the item's app type, URI and file name.
    static std::shared_ptr<KRVNProxyContext> initWithMediaItem(std::shared_ptr<KRVNMediaItem> mediaItem,
                                                               const std::string& token);
    ~KRVNProxyContext();
    KRVNProxyContext(const KRVNProxyContext&) = delete;
    KRVNProxyContext& operator=(const KRVNProxyContext&) = delete;

    // Keeps the device when it differs from the one stored.
    void setRequestingRendererDevice(std::shared_ptr<KRVNRendererDevice> device);
    std::shared_ptr<KRVNRendererDevice> requestingRendererDevice() const;

    // The URL handed to the television: "<proxy base URL>/proxy/<token>"; none while the
    // proxy knows no LAN address.
    std::optional<std::string> proxyURL() const;
    void setProxyURL(std::optional<std::string> proxyURL);

    const std::string& token() const { return token_; }
    // The remote URL (the item's URI when the context was made).
    const std::string& URL() const { return URL_; }
    int32_t applicationType() const { return appType_; }
    // The item's file name when the context was made.
    const std::optional<std::string>& filename() const { return filename_; }
    std::shared_ptr<KRVNMediaItem> mediaItem() const { return mediaItem_; }
    // The item's main resource content type and DLNA profile text, read now.
    std::optional<std::string> mainResourceContentType() const;
    std::optional<std::string> mainResourceDLNA_PN() const;

    std::shared_ptr<KRVNProxyTokenTable> mappingDict() const;
    void setMappingDict(std::shared_ptr<KRVNProxyTokenTable> table);

private:
    KRVNProxyContext(std::shared_ptr<KRVNMediaItem> mediaItem, const std::string& token);

    const std::string token_;
    std::string URL_;
    int32_t appType_ = 0;
    std::optional<std::string> filename_;
    const std::shared_ptr<KRVNMediaItem> mediaItem_;

    mutable std::mutex mutex_;
    std::optional<std::string> proxyURL_;
    std::shared_ptr<KRVNProxyTokenTable> mappingDict_;
    std::shared_ptr<KRVNRendererDevice> requestingRendererDevice_;
};
