#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

// XML reading for descriptions, SOAP answers and events. Documents are parsed without
// entity expansion beyond the five predefined ones and without any DTD processing, so
// nothing from outside the document is ever read. Namespaces are resolved from the
// xmlns declarations in scope, as the UPnP documents need.
struct UPnPXml {
    // Parses the text; false (and the reason in `error`) when it is not well-formed XML
    // with a root element.
    static bool parse(std::string_view text, pugi::xml_document& document, std::string* error = nullptr);

    // The element's name without its prefix.
    static std::string_view localName(const pugi::xml_node& node);
    // The namespace URI of the element (its prefix, or the default namespace), "" when none.
    static std::string namespaceOf(const pugi::xml_node& node);
    // The namespace URI bound to a prefix at this node ("" for the default namespace).
    static std::string namespaceForPrefix(const pugi::xml_node& node, std::string_view prefix);

    enum class Ns { Any, None };
    // The first child element with that local name (case as asked) in any namespace, or in
    // no namespace at all.
    static pugi::xml_node child(const pugi::xml_node& node, std::string_view name, Ns ns = Ns::Any,
                                bool ignoreCase = false);
    // The first child element with that local name in exactly that namespace.
    static pugi::xml_node childInNamespace(const pugi::xml_node& node, std::string_view name,
                                           std::string_view namespaceUri, bool ignoreCase = false);
    // The first child element, or an empty node.
    static pugi::xml_node firstElement(const pugi::xml_node& node);
    // The element's text (its first text or CDATA child), "" when it has none.
    static std::string text(const pugi::xml_node& node);
    // The text of a child element (any namespace), cut to `limit` characters.
    static std::string childText(const pugi::xml_node& node, std::string_view name, size_t limit = 1024);
};
