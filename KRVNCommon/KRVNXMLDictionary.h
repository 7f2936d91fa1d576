#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

// Reads an XML document into nested dictionaries, the shape device descriptions are read
// in: every element becomes an object of its attributes and its child elements by name
// (a name repeated among siblings becomes an array, in document order), with its text,
// trimmed of white space and line breaks, under "text" when there is any. The result holds
// the document element under its own name: {"root": {"device": {"friendlyName": {"text": …}}}}.
// No DTD or external entity is ever loaded.
class KRVNXMLDictionary {
public:
    // None when the text is not well-formed XML.
    static std::optional<nlohmann::json> dictionaryWithXMLString(std::string_view xml);
    // The value at a dotted path of object keys ("root.device"), or nullptr.
    static const nlohmann::json* valueAtPath(const nlohmann::json& dictionary, std::string_view path);
    // The entries of a value that is one object or an array of them.
    static nlohmann::json asArray(const nlohmann::json* value);
};
