#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

// Reading the JSON that Cast devices send: a value of another type than the one expected
// reads as absent, numbers out of range are clamped, and nothing throws.
class OCJsonValues {
public:
    // The member of an object; null when the value is no object or lacks the key.
    static const nlohmann::json* member(const nlohmann::json* object, const char* key);
    static const nlohmann::json* member(const nlohmann::json& object, const char* key) { return member(&object, key); }

    static std::optional<std::string> text(const nlohmann::json* value);
    static std::optional<double> number(const nlohmann::json* value);
    // A number truncated to a whole one within the 64-bit range.
    static std::optional<int64_t> integer(const nlohmann::json* value);
    static std::optional<bool> boolean(const nlohmann::json* value);
    // A number within the range of a float.
    static float toFloat(double value);
    // The text parsed as a JSON object; none for anything else.
    static std::optional<nlohmann::json> parseObject(const std::string& text);
};
