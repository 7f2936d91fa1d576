#pragma once

#include "KRVNDLNA/Opencast/OCCastChannel.h"

#include <memory>

// The channel of the heartbeat namespace. Added when a connection comes up, it sends one
// {"type":"PING"} (the connection's first frame) and answers every incoming text that
// contains "PING" with one {"type":"PONG"}; it keeps no timer of its own, the receiver's
// PINGs and these answers keep the connection alive. Its request counter numbers the
// connection's LAUNCH and STOP requests.
class OCHeartbeatChannel : public OCCastChannel {
public:
    static std::shared_ptr<OCHeartbeatChannel> init();

    void didConnect() override;
    void didReceiveTextMessage(const std::string& text) override;

private:
    OCHeartbeatChannel();
};
