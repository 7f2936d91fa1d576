#pragma once

#include "KRVNDLNA/Opencast/OCError.h"

#include <cstdint>

class OCMediaControlChannel;

// What the media channel tells its owner, on the connection's work queue. Every
// operation is optional.
class OCMediaControlChannelDelegate {
public:
    virtual ~OCMediaControlChannelDelegate() = default;

    // A LOAD was answered by a media status of that media session.
    virtual void mediaControlChannelDidCompleteLoadWithSessionID(OCMediaControlChannel& channel, int64_t sessionID)
    {
        (void)channel;
        (void)sessionID;
    }
    // A LOAD was answered by LOAD_FAILED.
    virtual void mediaControlChannelDidFailToLoadMediaWithError(OCMediaControlChannel& channel, const OCError& error)
    {
        (void)channel;
        (void)error;
    }
    // A MEDIA_STATUS was read into the channel's media status.
    virtual void mediaControlChannelDidUpdateStatus(OCMediaControlChannel& channel) { (void)channel; }
    // A MEDIA_STATUS answered the request with that id (0 for a status the receiver sent
    // on its own).
    virtual void mediaControlChannelRequestDidCompleteWithID(OCMediaControlChannel& channel, int64_t requestID)
    {
        (void)channel;
        (void)requestID;
    }
};
