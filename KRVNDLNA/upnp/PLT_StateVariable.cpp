/*
 * Checks a reported value against the allowed ones, then stores it under a lock that readers take
 * too, so they get a complete copy.
 */
#include "KRVNDLNA/upnp/PLT_StateVariable.h"

#include "KRVNDLNA/upnp/UPnPText.h"

#include <algorithm>

PLT_StateVariable::PLT_StateVariable(PLT_Service* service, std::string name, std::string dataType, bool sendEvents)
    : service_(service), name_(std::move(name)), dataType_(std::move(dataType)), sendEvents_(sendEvents)
{
}

NPT_Result PLT_StateVariable::SetValue(const std::string& value)
{
    // Variables of other types, and strings without a list, take any value unchecked.
    if (!allowedValues_.empty() && UPnPText::iequals(dataType_, "string")) {
        auto allowed = [this](std::string_view item) {
            return std::find(allowedValues_.begin(), allowedValues_.end(), std::string(UPnPText::trim(item))) !=
                   allowedValues_.end();
        };
        if (!allowed(value)) {
            // A list of allowed items separated by commas (an empty value is no item).
            bool every = !value.empty();
            // With "Play" and "Stop" allowed, "Play, Stop" fails as a whole but passes item by
            // item, as each is trimmed. "Play,Jump" fails at its second item, and the old value
            // stays.
            std::string_view rest(value);
            while (every && !rest.empty()) {
                const size_t comma = rest.find(',');
                every = allowed(rest.substr(0, comma));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
            if (!every) return NPT_ERROR_INVALID_PARAMETERS;
        }
    }
    std::lock_guard lock(mutex_);
    value_ = value;
    return NPT_SUCCESS;
}

std::string PLT_StateVariable::GetValue() const
{
    std::lock_guard lock(mutex_);
    return value_;
}
