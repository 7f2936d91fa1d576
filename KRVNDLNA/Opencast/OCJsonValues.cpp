/*
 * Reads JSON values through pointers that may be null, treating null like a wrong type. Calls to
 * member() can therefore be nested and the result tested once, at the end. The pointer member()
 * returns points into the caller's document and is valid only while that value stays in place.
 */
#include "KRVNDLNA/Opencast/OCJsonValues.h"

#include "KRVNCommon/KRVNJSON.h"

#include <cmath>
#include <limits>

const nlohmann::json* OCJsonValues::member(const nlohmann::json* object, const char* key)
{
    if (!object || !object->is_object()) {
        return nullptr;
    }
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

std::optional<std::string> OCJsonValues::text(const nlohmann::json* value)
{
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<double> OCJsonValues::number(const nlohmann::json* value)
{
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

std::optional<int64_t> OCJsonValues::integer(const nlohmann::json* value)
{
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    // is_number_integer() is also true for unsigned values; those go to the next branch, where
    // anything above the int64_t maximum is clamped.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        return value->get<int64_t>();
    }
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<uint64_t>();
        return unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(unsignedValue);
    }
    const double real = std::trunc(value->get<double>());
    // The negated test also catches NaN, which becomes the minimum. The bounds lie just inside the
    // int64_t range (about 9.22e18), so the final cast cannot overflow.
    if (!(real > -9.2e18)) {
        return std::numeric_limits<int64_t>::min();
    }
    if (!(real < 9.2e18)) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(real);
}

std::optional<bool> OCJsonValues::boolean(const nlohmann::json* value)
{
    if (!value || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

float OCJsonValues::toFloat(double value)
{
    constexpr double largest = std::numeric_limits<float>::max();
    if (std::isnan(value)) {
        return 0;
    }
    // Clamped before the cast, since converting a double beyond float's range is undefined: 1e300
    // and infinity both give the largest float.
    return static_cast<float>(value > largest ? largest : value < -largest ? -largest : value);
}

std::optional<nlohmann::json> OCJsonValues::parseObject(const std::string& text)
{
    auto parsed = KRVNJSON::parse(text);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}
