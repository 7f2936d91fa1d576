/*
 * Turns XML text into nested JSON objects and looks values up in them. dictionaryWithXMLString
 * parses with pugixml, then read walks the element tree recursively and merges attributes, child
 * elements and text into one object per element. valueAtPath steps down that result by key and
 * returns a pointer into the caller's dictionary, valid only while that dictionary stays
 * unchanged. asArray takes such a pointer, null included, so that one entry and several can be
 * looped over alike.
 */
#include "KRVNCommon/KRVNXMLDictionary.h"

#include <pugixml.hpp>

namespace {

// Bounds the recursion in read, and so its use of the call stack. The document element is at depth
// 0, so 257 nested levels pass and one more is refused.
constexpr size_t kMaxDepth = 256;

std::string trimmed(std::string text)
{
    const char* space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Fills out with the element's object. A false result passes up through each level, so one branch
// nested too deeply refuses the whole document rather than cutting it short.
bool read(const pugi::xml_node& element, nlohmann::json& out, size_t depth)
{
    if (depth > kMaxDepth) return false;
    out = nlohmann::json::object();
    for (const auto& attribute : element.attributes()) out[attribute.name()] = attribute.value();
    std::string text;
    for (const auto& child : element.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
            continue;
        }
        if (child.type() != pugi::node_element) continue;
        nlohmann::json value;
        if (!read(child, value, depth + 1)) return false;
        const std::string name = child.name();
        auto existing = out.find(name);
        if (existing == out.end()) {
            out[name] = std::move(value);
        } else if (existing->is_array()) { // element values are objects: an array is a list of repeats
            existing->push_back(std::move(value));
        } else {
            // The second element of a name turns the single value into an array of two, first one
            // first; later ones are appended above.
            nlohmann::json list = nlohmann::json::array({std::move(*existing), std::move(value)});
            *existing = std::move(list);
        }
    }
    text = trimmed(std::move(text));
    if (!text.empty()) out["text"] = text;
    return true;
}

} // namespace

std::optional<nlohmann::json> KRVNXMLDictionary::dictionaryWithXMLString(std::string_view xml)
{
    pugi::xml_document document;
    // Default parsing without DOCTYPE processing: pugixml never loads external entities.
    const auto parsed = document.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype);
    if (!parsed) return std::nullopt;
    const pugi::xml_node root = document.document_element();
    if (!root) return std::nullopt;
    nlohmann::json value;
    if (!read(root, value, 0)) return std::nullopt;
    nlohmann::json dictionary = nlohmann::json::object();
    dictionary[root.name()] = std::move(value);
    return dictionary;
}

const nlohmann::json* KRVNXMLDictionary::valueAtPath(const nlohmann::json& dictionary, std::string_view path)
{
    const nlohmann::json* value = &dictionary;
    while (!path.empty()) {
        const size_t dot = path.find('.');
        const std::string key(path.substr(0, dot));
        // "root.device" gives the key "root" and leaves "device". Without a dot the key is the
        // whole rest and the path becomes empty, which ends the loop; a path empty from the start
        // returns the dictionary itself.
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        if (!value->is_object()) return nullptr;
        const auto found = value->find(key);
        if (found == value->end()) return nullptr;
        value = &*found;
    }
    return value;
}

nlohmann::json KRVNXMLDictionary::asArray(const nlohmann::json* value)
{
    // Null, as valueAtPath returns for a missing path, gives an empty array, and so does a plain
    // string or number.
    if (!value) return nlohmann::json::array();
    if (value->is_array()) return *value;
    if (value->is_object()) return nlohmann::json::array({*value});
    return nlohmann::json::array();
}
