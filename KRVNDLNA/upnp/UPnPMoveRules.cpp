/*
 * Adds up doubling retry waits (the first delay times 1, 2, 4 and so on) and two closing time
 * limits.
 */
#include "KRVNDLNA/upnp/UPnPMoveRules.h"

#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"

UPnPMoveRules::Duration UPnPMoveRules::moveGrace()
{
    Duration waits{0};
    for (int retry = 0; retry < PLT_CtrlPoint::kDescriptionRetries; ++retry)
        waits += PLT_CtrlPoint::kFirstRetryDelay * (1 << retry);
    return waits + PLT_CtrlPoint::kDescriptionTimeout + PLT_CtrlPoint::kServiceDescriptionsTimeLimit;
}
