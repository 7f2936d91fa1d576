/*
 * Resolves the timeouts for action ids 0 to 13 once, at construction, into a table indexed by id.
 * Each comes from the dictionary entry under the action's name or else from
 * KRVNRendererUPnPActions, which also answers for ids outside the table.
 */
#include "KRVNModel/KRVNRendererResponseTimeouts.h"

#include "KRVNModel/KRVNRendererUPnPActions.h"

#include <cmath>
#include <limits>

namespace {

// A number of the list read as whole seconds; 0 for anything else.
long long wholeSeconds(const nlohmann::ordered_json& value)
{
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double seconds = value.get<double>();
        // Converting a double that does not fit the integer type is undefined, so huge, infinite
        // and NaN values are turned into 0 first.
        if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12) {
            return 0;
        }
        // Drops the fraction: 2.9 becomes 2, and 0.5 becomes 0, which selects the default.
        return static_cast<long long>(seconds);
    }
    return 0;
}

} // namespace

KRVNRendererResponseTimeouts::KRVNRendererResponseTimeouts(const Dictionary& responseTimeoutsDictionary)
{
    for (int action = 0; action < static_cast<int>(timeouts_.size()); ++action) {
        long long seconds = 0;
        if (responseTimeoutsDictionary.is_object()) {
            const auto name = KRVNRendererUPnPActions::nameForAction(action, std::nullopt);
            const auto found = responseTimeoutsDictionary.find(*name);
            if (found != responseTimeoutsDictionary.end()) {
                seconds = wholeSeconds(*found);
            }
        }
        // Zero marks a missing or unusable entry, so a timeout of 0 seconds cannot be configured.
        timeouts_[static_cast<size_t>(action)] =
            seconds == 0 ? KRVNRendererUPnPActions::defaultTimeoutForAction(action) : static_cast<double>(seconds);
    }
}

double KRVNRendererResponseTimeouts::timeoutForAction(int action) const
{
    if (action >= 0 && action < static_cast<int>(timeouts_.size())) {
        return timeouts_[static_cast<size_t>(action)];
    }
    return KRVNRendererUPnPActions::defaultTimeoutForAction(action);
}
