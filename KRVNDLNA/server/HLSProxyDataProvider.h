#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Fetches what a wrapped URL of "/hlswrapper/" names: a playlist is rewritten so that
// every URI in it is wrapped too (HLSm3u8Proxy); any other resource passes unchanged.
// Only URLs this program wrapped itself are fetched, over http or https, each fetch with
// a time limit and a size limit.
class HLSProxyDataProvider {
public:
    struct Result {
        // The remote answer's status; 0 when no answer came (or the URL was refused).
        int status = 0;
        std::vector<uint8_t> body;
        // The remote answer's content type (playlists: the HLS type).
        std::string contentType;
        // The URL the answer came from, after redirects.
        std::string url;
        bool ok() const { return status >= 200 && status <= 299; }
    };
    using Completion = std::function<void(Result result)>;

    static constexpr std::chrono::seconds kPlaylistTimeout{15};
    static constexpr std::chrono::seconds kResourceTimeout{60};
    static constexpr size_t kMaxPlaylistBytes = 4u * 1024u * 1024u;
    static constexpr size_t kMaxResourceBytes = 64u * 1024u * 1024u;

    // Whether the URL names a playlist: its text, in lower case, contains "m3u8".
    static bool isPlayListOrManifest(const std::string& url);
    // Fetches the resource of a wrapped URL; playlists are rewritten with `serverURL` as
    // the base of the wrapped URIs. The completion runs exactly once, on the HTTP client's
    // completion thread (at once when the URL is refused).
    static void proxyURL(const std::string& wrappedURL, const std::string& serverURL, Completion response);
    // One GET of a remote URL this program wrapped (http/https only).
    static void fetch(const std::string& remoteURL, bool playlist, Completion completion);
};
