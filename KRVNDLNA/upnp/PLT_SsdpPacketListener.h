#pragma once

#include "KRVNDLNA/upnp/UPnPHttpMessage.h"
#include "KRVNDLNA/upnp/UPnPPacketContext.h"
#include "KRVNDLNA/upnp/UPnPResult.h"

// Receives the requests (NOTIFY, M-SEARCH) that the SSDP listener reads on port 1900.
class PLT_SsdpPacketListener {
public:
    virtual ~PLT_SsdpPacketListener() = default;
    virtual NPT_Result OnSsdpPacket(const UPnPHttpMessage& request, const UPnPPacketContext& context) = 0;
};
