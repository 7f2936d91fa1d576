/*
 * Loads XML into a pugixml document and finds elements in it by local name and namespace. Since
 * pugixml keeps names as written, prefix included, the look-ups split the name and search the
 * ancestors for the matching xmlns declaration. Searches that find nothing return an empty node,
 * which the other functions accept, so calls can be chained without checks.
 */
#include "KRVNDLNA/upnp/UPnPXml.h"

#include "KRVNDLNA/upnp/UPnPText.h"

namespace {

bool nameMatches(std::string_view actual, std::string_view wanted, bool ignoreCase)
{
    return ignoreCase ? UPnPText::iequals(actual, wanted) : actual == wanted;
}

std::string_view prefixOf(const char* name)
{
    const std::string_view full(name);
    const size_t colon = full.find(':');
    return colon == std::string_view::npos ? std::string_view() : full.substr(0, colon);
}

} // namespace

bool UPnPXml::parse(std::string_view text, pugi::xml_document& document, std::string* error)
{
    // parse_default minus DTD handling; pugixml never resolves external entities.
    const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol;
    // load_buffer works on its own copy, so the caller's text need not outlive the document.
    const pugi::xml_parse_result result = document.load_buffer(text.data(), text.size(), options);
    if (!result) {
        if (error) *error = std::string(result.description()) + " at offset " + std::to_string(result.offset);
        return false;
    }
    if (!document.document_element()) {
        if (error) *error = "no root element";
        return false;
    }
    return true;
}

// The view points into the document's memory and must not outlive it.
std::string_view UPnPXml::localName(const pugi::xml_node& node)
{
    const std::string_view full(node.name());
    const size_t colon = full.find(':');
    return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

std::string UPnPXml::namespaceForPrefix(const pugi::xml_node& node, std::string_view prefix)
{
    const std::string attributeName = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    // The nearest declaration wins, even an empty one: xmlns="" on an element ends the default
    // namespace of its ancestors. The walk stops at the document node, which is not an element.
    for (pugi::xml_node current = node; current && current.type() == pugi::node_element; current = current.parent()) {
        if (const pugi::xml_attribute attribute = current.attribute(attributeName.c_str())) return attribute.value();
    }
    return {};
}

std::string UPnPXml::namespaceOf(const pugi::xml_node& node)
{
    return namespaceForPrefix(node, prefixOf(node.name()));
}

pugi::xml_node UPnPXml::child(const pugi::xml_node& node, std::string_view name, Ns ns, bool ignoreCase)
{
    for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
        if (item.type() != pugi::node_element || !nameMatches(localName(item), name, ignoreCase)) continue;
        // A namesake that has a namespace is passed over, and the search goes on to its later
        // siblings.
        if (ns == Ns::None && !namespaceOf(item).empty()) continue;
        return item;
    }
    return {};
}

pugi::xml_node UPnPXml::childInNamespace(const pugi::xml_node& node, std::string_view name,
                                         std::string_view namespaceUri, bool ignoreCase)
{
    for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
        if (item.type() == pugi::node_element && nameMatches(localName(item), name, ignoreCase) &&
            namespaceOf(item) == namespaceUri)
            return item;
    }
    return {};
}

pugi::xml_node UPnPXml::firstElement(const pugi::xml_node& node)
{
    for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
        if (item.type() == pugi::node_element) return item;
    }
    return {};
}

// Only the first piece counts, so "a<b/>c" gives "a". Parsing drops text that is only white space,
// so a line break before a CDATA section does not hide it.
std::string UPnPXml::text(const pugi::xml_node& node)
{
    for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
        if (item.type() == pugi::node_pcdata || item.type() == pugi::node_cdata) return item.value();
    }
    return {};
}

std::string UPnPXml::childText(const pugi::xml_node& node, std::string_view name, size_t limit)
{
    std::string value = text(child(node, name));
    // The cut counts bytes and comes before trimming, so leading blanks use up the limit: "  abc"
    // with limit 4 gives "ab".
    if (value.size() > limit) value.resize(limit);
    const std::string_view trimmed = UPnPText::trim(value);
    return std::string(trimmed);
}
