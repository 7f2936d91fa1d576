#pragma once

#include <memory>
#include <string>

class KRVNRedirectFollower;

// Hears how a redirect follower's resolve ended: the final URL it found (its content type
// and DLNA content features are on the follower), or the transport failure that stopped
// it. Called on the main loop when there is one.
class RedirectFollowerDelegate {
public:
    virtual ~RedirectFollowerDelegate() = default;

    virtual void redirectFollowerFoundDestinationURL(const std::shared_ptr<KRVNRedirectFollower>& follower,
                                                     const std::string& destinationURL) = 0;
    virtual void redirectFollowerFailedWithError(const std::shared_ptr<KRVNRedirectFollower>& follower,
                                                 const std::string& error) = 0;
};
