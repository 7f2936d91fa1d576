#pragma once

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONCMAFStreamer.h"

// The relay streamer of players that take the MPEG transport stream: it reads blocks of
// whole 188-byte packets from the engine and posts each block unchanged, without a frame.
//
// A block of null packets only is the engine's filler for a stream that has nothing new:
// it is not posted (the relay would carry padding in place of pictures), and the next read
// waits one pacing interval, so that a stream with nothing to send does not spin.
class OONTSStreamer : public OONCMAFStreamer {
public:
    static std::shared_ptr<OONTSStreamer> initWithDelegate(std::weak_ptr<OONDeviceDelegate> delegate,
                                                           std::string andPeer, Environment environment);

    // Whether every packet of the block is a null packet (PID 0x1FFF).
    static bool isNullPadding(const std::vector<uint8_t>& data);

protected:
    using OONCMAFStreamer::OONCMAFStreamer;
    bool readOnce(KorvaneTVDelegate& source) override;
    const char* kind() const override { return "TS"; }
};
