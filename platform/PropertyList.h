#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Property lists (XML or binary) as JSON values: dictionaries become objects, arrays
// arrays, strings, booleans, integers and reals their JSON kinds, data becomes a JSON
// binary value, and a date becomes an object {"$date": seconds since 1970-01-01 UTC}.
// The JSON values are the caller's own, free to change.
class PropertyList {
public:
    // Parses a property list of any format; none when the bytes are not one.
    static std::optional<nlohmann::json> parse(const std::vector<uint8_t>& bytes);
    // The same, with every dictionary's keys kept in the order the property list holds
    // them (for lists whose authors rank their entries by order).
    static std::optional<nlohmann::ordered_json> parseOrdered(const std::vector<uint8_t>& bytes);
    // Binary form; none when the value holds something a property list cannot carry
    // (null, or a discarded value).
    static std::optional<std::vector<uint8_t>> binaryData(const nlohmann::json& value);
    static std::optional<std::vector<uint8_t>> binaryData(const nlohmann::ordered_json& value);
    // XML form; none under the same condition.
    static std::optional<std::string> xmlText(const nlohmann::json& value);
    static std::optional<std::string> xmlText(const nlohmann::ordered_json& value);
};

} // namespace platform
