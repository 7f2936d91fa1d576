#pragma once

#include <memory>
#include <optional>
#include <string>

// The switches one playback request carries to the playback task: the media proxy off,
// redirect following off, native HLS forced, and a content type and DLNA profile string
// that win over every other source. Immutable once made, so one object may be shared
// between threads and requests.
class KRVNPlaybackOptions {
public:
    using Text = std::optional<std::string>;

    // Every switch off, no forced strings.
    static std::shared_ptr<KRVNPlaybackOptions> defaultOptions();
    static std::shared_ptr<KRVNPlaybackOptions> initOptionsDisableProxy(bool disableProxy, bool disableRedirectFollower,
                                                                         bool forceNativeHLS, Text forceContentType,
                                                                         Text forcedDLNAFlags);

    KRVNPlaybackOptions(bool disableProxy, bool disableRedirectFollower, bool forceNativeHLS, Text forcedContentType,
                        Text forcedDLNAFlags);

    // The media proxy is never used (a URL marked "KRVNNoProxy" may still go native HLS).
    bool disableProxy() const { return disableProxy_; }
    // The URL is played as given, with the forced content type and DLNA flags.
    bool disableRedirectFollower() const { return disableRedirectFollower_; }
    // HLS is not re-served as one stream on a television without native HLS.
    bool forceNativeHLS() const { return forceNativeHLS_; }
    const Text& forcedContentType() const { return forcedContentType_; }
    const Text& forcedDLNAFlags() const { return forcedDLNAFlags_; }

private:
    const bool disableProxy_;
    const bool disableRedirectFollower_;
    const bool forceNativeHLS_;
    const Text forcedContentType_;
    const Text forcedDLNAFlags_;
};
