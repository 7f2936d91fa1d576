/*
 * Answers requests for wrapped URLs by fetching the remote resource they stand for. proxyURL()
 * sends playlists to HLSm3u8Proxy, which decodes, checks and rewrites them and comes back to
 * fetch() for the download; for other resources it does the decoding and the check itself. fetch()
 * tests only the scheme, so its callers must have checked that the URL was wrapped.
 */
#include "KRVNDLNA/server/HLSProxyDataProvider.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/server/HLSm3u8Proxy.h"
#include "platform/HttpClient.h"

#include <algorithm>
#include <cctype>

bool HLSProxyDataProvider::isPlayListOrManifest(const std::string& url)
{
    std::string lower = url;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The wrapped URL carries the remote file's name in its path, so a playlist's extension is
    // still visible here.
    return lower.find("m3u8") != std::string::npos;
}

void HLSProxyDataProvider::proxyURL(const std::string& wrappedURL, const std::string& serverURL, Completion response)
{
    if (isPlayListOrManifest(wrappedURL)) {
        HLSm3u8Proxy::proxyDataForM3U8URL(wrappedURL, serverURL, std::move(response));
        return;
    }
    const auto remote = HLSm3u8Proxy::decodeTORemoteURL(wrappedURL);
    // A URL that decodes well but is not among the remembered ones is refused like an undecodable
    // one, with an empty result of status 0.
    if (!remote || !HLSm3u8Proxy::isWrappedURL(*remote)) {
        response({});
        return;
    }
    fetch(*remote, false, std::move(response));
}

void HLSProxyDataProvider::fetch(const std::string& remoteURL, bool playlist, Completion completion)
{
    if (!platform::HttpClient::isAllowedURL(remoteURL)) {
        KRVNLog(KRVNLogClass<HLSProxyDataProvider>(), "WARNING: {} is no http or https URL; not fetched", remoteURL);
        completion({});
        return;
    }
    platform::HttpRequest request;
    request.url = remoteURL;
    // Playlists get the tighter time and size limits, because they are held as text and rewritten
    // as a whole; media segments may be far larger.
    request.timeout = playlist ? kPlaylistTimeout : kResourceTimeout;
    request.connectTimeout = std::chrono::seconds(10);
    request.maxResponseBytes = playlist ? kMaxPlaylistBytes : kMaxResourceBytes;
    platform::HttpClient::shared().performAsync(
        request, [remoteURL, completion = std::move(completion)](platform::HttpResponse response) {
            Result result;
            // No usable answer came, so the result keeps status 0. An answer with an HTTP error
            // status takes the path below and is passed on with its status and body.
            if (!response.ok()) {
                KRVNLog(KRVNLogClass<HLSProxyDataProvider>(), "WARNING: fetching {} failed: {}", remoteURL,
                        response.error.empty() ? "no answer" : response.error);
                completion(std::move(result));
                return;
            }
            result.status = response.status;
            // The address after redirects matters for playlists: their relative URIs are resolved
            // against it.
            result.url = response.effectiveUrl.empty() ? remoteURL : response.effectiveUrl;
            result.contentType = response.header("Content-Type").value_or(std::string());
            result.body.assign(response.body.begin(), response.body.end());
            if (!result.ok()) {
                KRVNLog(KRVNLogClass<HLSProxyDataProvider>(), "WARNING: {} answered HTTP status {}", remoteURL,
                        response.status);
            }
            completion(std::move(result));
        });
}
