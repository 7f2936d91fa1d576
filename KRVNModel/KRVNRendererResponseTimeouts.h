#pragma once

#include "KRVNModel/KRVNRendererUPnPActions.h"

#include <nlohmann/json.hpp>

#include <array>

// How long the renderer waits for the answer to each UPnP action of one family, from its
// "ActionResponseTimeouts" entry (action name -> whole seconds). Actions the entry does
// not give (or gives as 0 or as something that is not a number) wait their default
// time. Immutable after construction.
class KRVNRendererResponseTimeouts {
public:
    using Dictionary = nlohmann::ordered_json;

    // A null dictionary gives every action its default.
    explicit KRVNRendererResponseTimeouts(const Dictionary& responseTimeoutsDictionary);

    // Seconds for a KRVNUPnPActionType; the default of ids outside 0...13 (15 for -1).
    double timeoutForAction(int action) const;

private:
    std::array<double, 14> timeouts_{};
};
