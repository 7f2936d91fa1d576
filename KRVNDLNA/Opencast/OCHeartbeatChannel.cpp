/*
 * Finds PING by substring search without parsing the JSON, so an incoming PONG matches nothing and
 * the two ends do not answer each other's answers endlessly.
 */
#include "KRVNDLNA/Opencast/OCHeartbeatChannel.h"

#include "KRVNDLNA/Opencast/OCNamespaces.h"

std::shared_ptr<OCHeartbeatChannel> OCHeartbeatChannel::init()
{
    return std::shared_ptr<OCHeartbeatChannel>(new OCHeartbeatChannel());
}

OCHeartbeatChannel::OCHeartbeatChannel()
    : OCCastChannel(OCNamespaces::kHeartbeat)
{
}

void OCHeartbeatChannel::didConnect()
{
    sendTextMessage(R"({"type":"PING"})");
}

void OCHeartbeatChannel::didReceiveTextMessage(const std::string& text)
{
    if (text.find("PING") != std::string::npos) {
        sendTextMessage(R"({"type":"PONG"})");
    }
}
