#pragma once

#include "KRVNDLNA/server/HLSProxyDataProvider.h"
#include "KRVNDLNA/server/KRVNHTTPResponse.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class KRVNHTTPConnection;

// "/hlswrapper/<name>?src=<base64>": the remote resource a wrapped URL names, fetched
// through HLSProxyDataProvider (playlists come back with every URI wrapped). The fetch
// runs on the HTTP client's threads; the response holds back its head until it has
// ended, so no server thread waits for it. A failed fetch is answered 502, a remote
// error status passes on with an empty body; byte ranges are served from the fetched body.
class KRVNCCHLSProxyResponse : public KRVNHTTPResponse, public std::enable_shared_from_this<KRVNCCHLSProxyResponse> {
public:
    // (Spelled as the initialiser has it.) Null when the URI carries no remote URL this
    // program wrapped. The connection's server URL is the base of rewritten URIs.
    static std::shared_ptr<KRVNCCHLSProxyResponse> initWithEncodedURL(
        const std::string& encodedURL, const std::shared_ptr<KRVNHTTPConnection>& forConnection, bool resetPostion);

    int status() const override;
    uint64_t contentLength() const override;
    uint64_t offset() const override;
    void setOffset(uint64_t offset) override;
    Bytes readDataOfLength(size_t length) override;
    bool isDone() const override;
    bool delayResponeHeaders() const override { return !finished_.load(); }
    Fields httpHeaders() const override;
    void connectionDidClose() override;

    const std::string& encodedURL() const { return encodedURL_; }

private:
    KRVNCCHLSProxyResponse() = default;
    void didFetch(HLSProxyDataProvider::Result result);

    mutable std::mutex mutex_;
    std::weak_ptr<KRVNHTTPConnection> connection_;
    std::string encodedURL_;
    std::atomic<bool> finished_{false};
    int status_ = 502;
    std::string contentType_;
    Bytes data_;
    uint64_t offset_ = 0;
};
