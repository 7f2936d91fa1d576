/*
 * Typed reads and writes over the standard user defaults. The readers check the JSON type of the
 * stored value and fall back to the caller's default on a mismatch, so they do not throw for a
 * wrongly typed setting; the setters all end in KRVNSetDefaultsValue.
 */
#include "KRVNCommon/KRVNDefaults.h"

#include "platform/UserDefaults.h"

namespace {
platform::UserDefaults& defaults() { return platform::UserDefaults::standardUserDefaults(); }
} // namespace

int64_t KRVNDefaultsInteger(const std::string& key, int64_t defaultValue)
{
    const auto value = defaults().objectForKey(key);
    // A stored 2.7 reads as 2, while a stored boolean is not a number in JSON terms and gives the
    // default.
    return value.is_number() ? value.get<int64_t>() : defaultValue;
}

bool KRVNDefaultsBool(const std::string& key, bool defaultValue)
{
    const auto value = defaults().objectForKey(key);
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    return value.is_number() ? value.get<double>() != 0 : defaultValue;
}

std::string KRVNDefaultsString(const std::string& key, const std::string& defaultValue)
{
    const auto value = defaults().objectForKey(key);
    return value.is_string() ? value.get<std::string>() : defaultValue;
}

bool KRVNSetDefaultsInteger(const std::string& key, int64_t value) { return KRVNSetDefaultsValue(key, value); }

bool KRVNSetDefaultsBool(const std::string& key, bool value) { return KRVNSetDefaultsValue(key, value); }

bool KRVNSetDefaultsValue(const std::string& key, const nlohmann::json& value)
{
    defaults().setObject(key, value);
    return defaults().synchronize();
}
