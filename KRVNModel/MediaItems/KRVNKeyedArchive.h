#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

// Reading and writing the values of the media model's keyed archives (JSON objects
// under the model's key names). A missing key or a value of another kind reads as
// absent, 0 or false, as a keyed decoder answers.
class KRVNKeyedArchive {
public:
    using Text = std::optional<std::string>;

    static nlohmann::json encodeText(const Text& text) { return text ? nlohmann::json(*text) : nlohmann::json(); }
    static Text decodeText(const nlohmann::json& coder, const char* key)
    {
        const auto found = coder.find(key);
        if (found == coder.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    }
    static int64_t decodeInteger(const nlohmann::json& coder, const char* key)
    {
        const auto found = coder.find(key);
        if (found == coder.end()) return 0;
        if (found->is_number_integer()) return found->get<int64_t>();
        if (found->is_number_float()) {
            const double value = found->get<double>();
            // Out-of-range numbers from a damaged archive read as 0 rather than overflow.
            return (value > -9.2e18 && value < 9.2e18) ? static_cast<int64_t>(value) : 0;
        }
        if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
        return 0;
    }
    static bool decodeBool(const nlohmann::json& coder, const char* key) { return decodeInteger(coder, key) != 0; }
};
