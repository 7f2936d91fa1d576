/*
 * Turns an action id into its name and its default answer timeout by way of one constant table, in
 * which an entry's position is its id. Both public methods go through entryFor, which returns a
 * pointer to a constant that lives as long as the program, or null for an id without an entry;
 * each method then supplies its own fallback.
 */
#include "KRVNModel/KRVNRendererUPnPActions.h"

#include <array>

namespace {

struct ActionEntry {
    const char* name;
    double timeout;
};

// Ids 0 to 13 in order.
constexpr std::array<ActionEntry, 14> kActions = {{
    {"ActionSetAVTransportURI", 15},
    {"ActionPlay", 10},
    {"ActionStop", 10},
    {"ActionPause", 10},
    {"ActionSeek", 15},
    {"ActionGetCurrentTransportActions", 10},
    {"ActionGetTransportInfo", 10},
    {"ActionGetPositionInfo", 10},
    {"ActionGetMediaInfo", 10},
    {"ActionSetVolume", 10},
    {"ActionSetMute", 10},
    {"ActionGetVolume", 10},
    {"ActionGetMute", 10},
    {"ActionGetProtocolInfo", 10},
}};

constexpr ActionEntry kUnknownAction{"ActionUnknown", 15};
constexpr double kOtherTimeout = 10;

const ActionEntry* entryFor(int action)
{
    if (action == KRVNUPnPActionUnknown) {
        return &kUnknownAction;
    }
    // Id 13 gives the last entry, while 14 or -2 falls through to null, so the cast to size_t sees
    // no negative value.
    if (action >= 0 && action < static_cast<int>(kActions.size())) {
        return &kActions[static_cast<size_t>(action)];
    }
    return nullptr;
}

} // namespace

std::optional<std::string> KRVNRendererUPnPActions::nameForAction(int action, const std::optional<std::string>& withInfo)
{
    const ActionEntry* entry = entryFor(action);
    if (withInfo) {
        return std::string(entry ? entry->name : "(null)") + ":" + *withInfo;
    }
    if (!entry) {
        return std::nullopt;
    }
    return std::string(entry->name);
}

double KRVNRendererUPnPActions::defaultTimeoutForAction(int action)
{
    const ActionEntry* entry = entryFor(action);
    return entry ? entry->timeout : kOtherTimeout;
}
