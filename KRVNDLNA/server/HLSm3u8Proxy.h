#pragma once

#include "KRVNDLNA/server/HLSProxyDataProvider.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Wraps remote HLS URLs into URLs of the local HTTP server under "/hlswrapper/", so that
// a receiver fetches the whole stream through this machine: the path ends in the remote
// URL's last path component in lower case ("data.ts" without one), and the one query item
// "src" carries the standard base64 of the remote URL. A remote URL that carries
// kNoProxyMarker and whose server allows cross-origin requests from anywhere stays as it
// is.
//
// The process remembers every remote URL it wrapped (the latest kMaxRemembered of them);
// "/hlswrapper/" fetches only those, so the local server cannot be made to fetch URLs of
// anyone's choosing.
class HLSm3u8Proxy {
public:
    static constexpr const char* kNoProxyMarker = "KRVNNoProxy";
    static constexpr size_t kMaxRemembered = 50'000;
    static constexpr std::chrono::seconds kProbeTimeout{3};
    // The origin the cross-origin probe names.
    static constexpr const char* kProbeOrigin = "https://storage.googleapis.com";

    // Where wrapped URLs point by default: the local server's URL. The server that started
    // last provides it, until it removes itself (owner: the server).
    static void setServerURLProvider(const void* owner, std::function<std::optional<std::string>()> provider);
    static void removeServerURLProvider(const void* owner);
    static std::optional<std::string> defaultServerURL();

    // The wrapped URL on the default server; none while no server URL is known.
    static std::optional<std::string> encodeToLocalURL(const std::string& url, bool checkforProxy);
    // The wrapped URL on the server at `serverURL` ("http://host:port").
    static std::string encodeToLocalURL(const std::string& url, bool checkforProxy, const std::string& serverURL);
    // The remote URL a wrapped URL carries (its first query item), or none.
    static std::optional<std::string> decodeTORemoteURL(const std::string& wrappedURL);
    // Whether this process wrapped the remote URL.
    static bool isWrappedURL(const std::string& remoteURL);
    // Whether the URL's server answers an OPTIONS probe with "Access-Control-Allow-Origin: *".
    // Waits for the answer (at most kProbeTimeout); never call it on the main loop.
    static bool providesCORS(const std::string& url);

    // Fetches the playlist a wrapped URL names and rewrites it (see rewritePlaylist). The
    // completion runs exactly once.
    static void proxyDataForM3U8URL(const std::string& wrappedURL, const std::string& serverURL,
                                    HLSProxyDataProvider::Completion response);
    // The playlist with every URI wrapped: URI lines, and the quoted URI="…" attributes of
    // tag lines, are resolved against the playlist's URL and wrapped; other lines pass;
    // blank lines are dropped; every line ends with "\n".
    static std::string rewritePlaylist(const std::string& text, const std::string& playlistURL,
                                       const std::string& serverURL);
    // The last path component of the URL in lower case, "data.ts" when it has none.
    static std::string nameForRemoteURL(const std::string& url);
};
