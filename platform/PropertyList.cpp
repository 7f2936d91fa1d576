/*
 * Reads property lists into JSON values and writes them back, going through libplist's node trees
 * both ways. For reading, parseAs screens the bytes with holdsNul, lets libplist build a tree and
 * has toJson copy it recursively. For writing, fromJson builds a tree, which binaryOf or xmlOf
 * serialises. The helpers are templates so that the sorted and the insertion-ordered JSON types
 * share one body. Calls share no state, and a part that cannot be converted makes the whole call
 * return none.
 */
#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {
namespace {

// Seconds between 1970-01-01 and the property-list epoch 2001-01-01.
constexpr double kEpochOffset = 978307200.0;

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// The deleter frees the node with everything below it, so only the root of a tree may be owned
// this way.
PlistPtr own(plist_t node) { return PlistPtr(node, plist_free); }

// The big-endian number of `size` bytes at `at`; none past the end.
std::optional<uint64_t> bigEndian(const std::vector<uint8_t>& bytes, uint64_t at, uint64_t size)
{
    // Comparing size with what is left after the offset, instead of adding the two, keeps a huge
    // offset from wrapping round. More than 8 bytes would not fit the result.
    if (size == 0 || size > 8 || at > bytes.size() || size > bytes.size() - at) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (uint64_t i = 0; i < size; ++i) {
        // The bytes 01 02 give 1, then 1 << 8 | 2 = 258.
        value = value << 8 | bytes[at + i];
    }
    return value;
}

// Whether a property list holds a string or key with the character NUL: a raw NUL byte
// in an XML list (which no XML may hold), or a UTF-16 string with U+0000 in a binary one.
// The library reads such a string, but counts its length past the NUL, and then stops the
// program on its own check as soon as the string (or a dictionary key made of it) is
// read. A binary list that is not laid out as the format says is left to the library to
// refuse; one whose UTF-16 strings overlap (no writer lays a list out so) counts as
// holding a NUL, so that the look at it stays within one pass over its bytes.
bool holdsNul(const std::vector<uint8_t>& bytes)
{
    constexpr std::string_view kMagic = "bplist00";
    constexpr uint64_t kTrailer = 32;
    if (bytes.size() < kMagic.size() ||
        std::string_view(reinterpret_cast<const char*>(bytes.data()), kMagic.size()) != kMagic) {
        // Whatever lacks the binary magic is treated as text, where a single zero byte anywhere is
        // enough to refuse it.
        return std::find(bytes.begin(), bytes.end(), uint8_t{0}) != bytes.end();
    }
    // Too short for magic and trailer: false leaves the refusal to the library, and the early
    // return keeps the subtraction below from wrapping.
    if (bytes.size() < kMagic.size() + kTrailer) {
        return false;
    }
    const uint64_t trailer = bytes.size() - kTrailer;
    const uint64_t offsetSize = bytes[trailer + 6];
    const auto objects = bigEndian(bytes, trailer + 8, 8);
    const auto table = bigEndian(bytes, trailer + 24, 8);
    // An object takes up at least one byte, so a count above the input's size cannot be true; the
    // test also bounds the loop below.
    if (!objects || !table || offsetSize == 0 || offsetSize > 8 || *objects > bytes.size()) {
        return false;
    }
    uint64_t scanned = 0;
    for (uint64_t i = 0; i < *objects; ++i) {
        const auto offset = bigEndian(bytes, *table + i * offsetSize, offsetSize);
        // The high half of the marker byte gives the kind, 6 being a UTF-16 string; the low half
        // gives its length in units, so 0x63 announces three units, or six bytes.
        if (!offset || *offset >= bytes.size() || (bytes[*offset] >> 4) != 0x6) {
            continue;
        }
        uint64_t count = bytes[*offset] & 0x0F;
        uint64_t start = *offset + 1;
        if (count == 0x0F) {
            // The count is an integer object of its own: a marker 0x1N and 2^N bytes.
            if (start >= bytes.size() || (bytes[start] >> 4) != 0x1 || (bytes[start] & 0x0F) > 3) {
                continue;
            }
            const uint64_t size = uint64_t{1} << (bytes[start] & 0x0F);
            const auto value = bigEndian(bytes, start + 1, size);
            if (!value) {
                continue;
            }
            // The text starts after the marker, the integer's marker and its bytes: for 6F 11 01
            // 00 the size is 2, count becomes 256 and start ends at offset + 4.
            count = *value;
            start += 1 + size;
        }
        for (uint64_t unit = 0; unit < count && start + 2 * unit + 1 < bytes.size(); ++unit) {
            if (bytes[start + 2 * unit] == 0 && bytes[start + 2 * unit + 1] == 0) {
                return true;
            }
            // The total runs across all strings: those that do not overlap cannot add up to more
            // than the input, while many offsets pointing at one long string would otherwise
            // multiply the work.
            scanned += 2;
            if (scanned > bytes.size()) {
                return true;
            }
        }
    }
    return false;
}

// Copies the node's contents into a JSON value and leaves the tree to its owner. The root has
// depth 0 and each container adds one, so a node at depth 513 is refused, which bounds the
// recursion. A refusal anywhere travels up and drops the whole result.
template <class Json>
std::optional<Json> toJson(plist_t node, int depth)
{
    if (!node || depth > 512) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        Json object = Json::object();
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        if (!iter) {
            return object;
        }
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            // A null value marks the end of the dictionary. Each key is a fresh copy that belongs
            // to this loop, so every way out of an iteration has to free it.
            if (!value) {
                std::free(key);
                break;
            }
            auto converted = toJson<Json>(value, depth + 1);
            if (!converted || !key) {
                std::free(key);
                std::free(iter);
                return std::nullopt;
            }
            object[key] = std::move(*converted);
            std::free(key);
        }
        std::free(iter);
        return object;
    }
    case PLIST_ARRAY: {
        Json array = Json::array();
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) {
            auto converted = toJson<Json>(plist_array_get_item(node, i), depth + 1);
            if (!converted) {
                return std::nullopt;
            }
            array.push_back(std::move(*converted));
        }
        return array;
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return Json(value != 0);
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // Integers are stored as 64-bit two's complement: the top bit marks a negative one.
        return Json(static_cast<int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return Json(value);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        char* value = nullptr;
        if (plist_get_node_type(node) == PLIST_KEY) {
            plist_get_key_val(node, &value);
        } else {
            plist_get_string_val(node, &value);
        }
        std::string text = value ? value : "";
        std::free(value);
        return Json(std::move(text));
    }
    case PLIST_DATA: {
        char* value = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &value, &length);
        // A null pointer gives an empty range, whatever the length says.
        typename Json::binary_t bytes(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(value),
                                                                     reinterpret_cast<uint8_t*>(value) + (value ? length : 0)));
        std::free(value);
        return Json::binary(std::move(bytes));
    }
    case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t micros = 0;
        plist_get_date_val(node, &seconds, &micros);
        // The library counts from 2001: 0 seconds and 500000 microseconds become 978307200.5.
        return Json{{"$date", static_cast<double>(seconds) + micros / 1e6 + kEpochOffset}};
    }
    case PLIST_UID: {
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return Json{{"CF$UID", value}};
    }
    default:
        return std::nullopt;
    }
}

// Builds a new tree that the caller must free, or returns null when the value or something inside
// it has no counterpart. The depth limit is the same as in toJson.
template <class Json>
plist_t fromJson(const Json& value, int depth)
{
    if (depth > 512) {
        return nullptr;
    }
    switch (value.type()) {
    case nlohmann::detail::value_t::object: {
        // Only an object with this single, numeric member becomes a date; with a second member or
        // a text value it stays a dictionary.
        if (value.size() == 1 && value.contains("$date") && value["$date"].is_number()) {
            const double since2001 = value["$date"].template get<double>() - kEpochOffset;
            // Rounding down keeps the microseconds from going negative before 2001: 978307198.75
            // is -1.25 from the epoch, stored as -2 seconds and 750000 microseconds.
            const double whole = std::floor(since2001);
            return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>((since2001 - whole) * 1e6));
        }
        plist_t dict = plist_new_dict();
        for (const auto& [key, item] : value.items()) {
            plist_t child = fromJson(item, depth + 1);
            if (!child) {
                plist_free(dict);
                return nullptr;
            }
            // From here the child belongs to the dictionary, so freeing the dictionary on a later
            // failure frees it too.
            plist_dict_set_item(dict, key.c_str(), child);
        }
        return dict;
    }
    case nlohmann::detail::value_t::array: {
        plist_t array = plist_new_array();
        for (const auto& item : value) {
            plist_t child = fromJson(item, depth + 1);
            if (!child) {
                plist_free(array);
                return nullptr;
            }
            plist_array_append_item(array, child);
        }
        return array;
    }
    case nlohmann::detail::value_t::string:
        return plist_new_string(value.template get_ref<const std::string&>().c_str());
    case nlohmann::detail::value_t::boolean:
        return plist_new_bool(value.template get<bool>() ? 1 : 0);
    case nlohmann::detail::value_t::number_integer:
        return plist_new_uint(static_cast<uint64_t>(value.template get<int64_t>()));
    case nlohmann::detail::value_t::number_unsigned:
        return plist_new_uint(value.template get<uint64_t>());
    case nlohmann::detail::value_t::number_float:
        return plist_new_real(value.template get<double>());
    case nlohmann::detail::value_t::binary: {
        const auto& bytes = value.get_binary();
        return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    default:
        return nullptr;
    }
}

template <class Json>
std::optional<Json> parseAs(const std::vector<uint8_t>& bytes)
{
    // The library takes a 32-bit length, so a longer input would be cut by the cast below. The NUL
    // check has to come before the library sees the bytes.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max() || holdsNul(bytes)) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) {
        return std::nullopt;
    }
    PlistPtr owner = own(root);
    return toJson<Json>(root, 0);
}

template <class Json>
std::optional<std::vector<uint8_t>> binaryOf(const Json& value)
{
    plist_t root = fromJson(value, 0);
    if (!root) {
        return std::nullopt;
    }
    PlistPtr owner = own(root);
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &data, &length);
    if (!data) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + length);
    // The buffer is the library's own allocation, so it is copied first and then given back
    // through the library's matching function.
    plist_to_bin_free(data);
    return bytes;
}

template <class Json>
std::optional<std::string> xmlOf(const Json& value)
{
    plist_t root = fromJson(value, 0);
    if (!root) {
        return std::nullopt;
    }
    PlistPtr owner = own(root);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    if (!xml) {
        return std::nullopt;
    }
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

} // namespace

std::optional<nlohmann::json> PropertyList::parse(const std::vector<uint8_t>& bytes)
{
    return parseAs<nlohmann::json>(bytes);
}

std::optional<nlohmann::ordered_json> PropertyList::parseOrdered(const std::vector<uint8_t>& bytes)
{
    return parseAs<nlohmann::ordered_json>(bytes);
}

std::optional<std::vector<uint8_t>> PropertyList::binaryData(const nlohmann::json& value)
{
    return binaryOf(value);
}

std::optional<std::vector<uint8_t>> PropertyList::binaryData(const nlohmann::ordered_json& value)
{
    return binaryOf(value);
}

std::optional<std::string> PropertyList::xmlText(const nlohmann::json& value)
{
    return xmlOf(value);
}

std::optional<std::string> PropertyList::xmlText(const nlohmann::ordered_json& value)
{
    return xmlOf(value);
}

} // namespace platform
