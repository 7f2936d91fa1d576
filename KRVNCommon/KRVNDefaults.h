#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// Settings helpers over the standard user defaults: the stored value, or the given
// default when the key has none; the setters store and write the settings at once.
int64_t KRVNDefaultsInteger(const std::string& key, int64_t defaultValue);
bool KRVNDefaultsBool(const std::string& key, bool defaultValue);
std::string KRVNDefaultsString(const std::string& key, const std::string& defaultValue);
bool KRVNSetDefaultsInteger(const std::string& key, int64_t value);
bool KRVNSetDefaultsBool(const std::string& key, bool value);
bool KRVNSetDefaultsValue(const std::string& key, const nlohmann::json& value);
