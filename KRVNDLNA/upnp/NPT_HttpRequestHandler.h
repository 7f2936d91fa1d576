#pragma once

#include "KRVNDLNA/upnp/UPnPHttpMessage.h"
#include "KRVNDLNA/upnp/UPnPPacketContext.h"
#include "KRVNDLNA/upnp/UPnPResult.h"

// Answers the requests that reach an HTTP server of the UPnP runtime. The response comes
// in as "200 OK" without headers; the handler changes what it needs.
class NPT_HttpRequestHandler {
public:
    virtual ~NPT_HttpRequestHandler() = default;
    virtual NPT_Result SetupResponse(const UPnPHttpMessage& request, const UPnPPacketContext& context,
                                     UPnPHttpMessage& response) = 0;
};
