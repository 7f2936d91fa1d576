#pragma once

#include <optional>
#include <string>

// The UPnP actions the renderer control sends, by id. Their names are also the keys of a
// family's "ActionResponseTimeouts" entry in the capabilities list.
enum KRVNUPnPActionType : int {
    KRVNUPnPActionUnknown = -1,
    KRVNUPnPActionSetAVTransportURI = 0,
    KRVNUPnPActionPlay = 1,
    KRVNUPnPActionStop = 2,
    KRVNUPnPActionPause = 3,
    KRVNUPnPActionSeek = 4,
    KRVNUPnPActionGetCurrentTransportActions = 5,
    KRVNUPnPActionGetTransportInfo = 6,
    KRVNUPnPActionGetPositionInfo = 7,
    KRVNUPnPActionGetMediaInfo = 8,
    KRVNUPnPActionSetVolume = 9,
    KRVNUPnPActionSetMute = 10,
    KRVNUPnPActionGetVolume = 11,
    KRVNUPnPActionGetMute = 12,
    KRVNUPnPActionGetProtocolInfo = 13,
};

// Names and default answer timeouts of the UPnP actions.
class KRVNRendererUPnPActions {
public:
    // "ActionPlay" for 1, "ActionUnknown" for -1; with info "ActionGetPositionInfo:Video".
    // None for an id outside the table without info; with info such an id reads "(null)".
    static std::optional<std::string> nameForAction(int action, const std::optional<std::string>& withInfo);
    // Seconds to wait for an action's answer: 15 for SetAVTransportURI, Seek and unknown
    // actions (-1), 10 for the others and for ids outside the table.
    static double defaultTimeoutForAction(int action);
};
