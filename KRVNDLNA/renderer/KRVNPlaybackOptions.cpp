/*
 * Fills the const fields of a playback request's options once, in the constructor; both factories
 * go through it and return a new shared object on each call.
 */
#include "KRVNDLNA/renderer/KRVNPlaybackOptions.h"

KRVNPlaybackOptions::KRVNPlaybackOptions(bool disableProxy, bool disableRedirectFollower, bool forceNativeHLS,
                                         Text forcedContentType, Text forcedDLNAFlags)
    : disableProxy_(disableProxy),
      disableRedirectFollower_(disableRedirectFollower),
      forceNativeHLS_(forceNativeHLS),
      forcedContentType_(std::move(forcedContentType)),
      forcedDLNAFlags_(std::move(forcedDLNAFlags))
{
}

std::shared_ptr<KRVNPlaybackOptions> KRVNPlaybackOptions::defaultOptions()
{
    return std::make_shared<KRVNPlaybackOptions>(false, false, false, std::nullopt, std::nullopt);
}

// An absent text stays std::nullopt, which is not the same as an empty one: in playURL() nullopt
// lets the found content type through, while an empty forced text replaces it.
std::shared_ptr<KRVNPlaybackOptions> KRVNPlaybackOptions::initOptionsDisableProxy(bool disableProxy,
                                                                                   bool disableRedirectFollower,
                                                                                   bool forceNativeHLS,
                                                                                   Text forceContentType,
                                                                                   Text forcedDLNAFlags)
{
    return std::make_shared<KRVNPlaybackOptions>(disableProxy, disableRedirectFollower, forceNativeHLS,
                                                 std::move(forceContentType), std::move(forcedDLNAFlags));
}
