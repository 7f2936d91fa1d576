#pragma once

#include "KRVNDLNA/upnp/UPnPHttpMessage.h"
#include "KRVNDLNA/upnp/UPnPPacketContext.h"
#include "KRVNDLNA/upnp/UPnPResult.h"

// Receives the answers that a search task reads on its socket.
class PLT_SsdpSearchResponseListener {
public:
    virtual ~PLT_SsdpSearchResponseListener() = default;
    virtual NPT_Result ProcessSsdpSearchResponse(NPT_Result result, const UPnPPacketContext& context,
                                                 const UPnPHttpMessage* response) = 0;
};
