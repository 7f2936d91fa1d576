/*
 * Turns DIDL-Lite XML into media objects, and time stamps into seconds. FromDidl parses the text
 * and passes each item or container directly under the root to readObject, which hands res
 * elements on to readResource. Names are compared without their namespace prefix, so a document
 * may use prefixes of its own choosing. A malformed number or duration leaves its field at the
 * default and does not reject the object; only an unparsable document or a wrong root makes
 * FromDidl fail.
 */
#include "KRVNModel/MediaItems/PLT_Didl.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

// Strips spaces and tabs only, so line breaks stay. The result points into the caller's characters
// and must not outlive them.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A whole decimal number, blanks around it allowed, an optional sign in front.
bool parseNumber(std::string_view text, int64_t& value)
{
    text = trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    // from_chars accepts a minus but no plus, hence the step above. It stops at the first
    // character that does not fit, so the end check is what refuses "12abc"; value counts only
    // when the result is true.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The element name without its namespace prefix.
std::string_view localName(const pugi::xml_node& node)
{
    const std::string_view name = node.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The value of an attribute matched by local name ("dlna:profileID" and "profileID" alike).
const char* attributeValue(const pugi::xml_node& node, std::string_view name)
{
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        std::string_view attributeName = attribute.name();
        if (const size_t colon = attributeName.find(':'); colon != std::string_view::npos)
            attributeName = attributeName.substr(colon + 1);
        if (attributeName == name) return attribute.value();
    }
    return nullptr;
}

// A missing attribute and an empty one both give an empty string; attributeValue tells them apart
// by returning null.
std::string attributeText(const pugi::xml_node& node, std::string_view name)
{
    const char* value = attributeValue(node, name);
    return value ? std::string(value) : std::string();
}

// The target keeps its value when the attribute is missing, malformed, negative or above
// 4294967295. Parsing into 64 bits lets such a number be refused instead of wrapping.
void readUnsigned(const pugi::xml_node& node, std::string_view name, uint32_t& target)
{
    int64_t value = 0;
    const char* text = attributeValue(node, name);
    if (text && parseNumber(text, value) && value >= 0 && value <= std::numeric_limits<uint32_t>::max())
        target = static_cast<uint32_t>(value);
}

PLT_MediaItemResource readResource(const pugi::xml_node& node)
{
    PLT_MediaItemResource resource;
    resource.m_Uri = trim(node.child_value());
    resource.m_ProtocolInfo = PLT_ProtocolInfo(attributeText(node, "protocolInfo"));
    if (const char* duration = attributeValue(node, "duration")) {
        int64_t seconds = 0;
        // kNotGiven itself is refused along with anything larger, so a parsed duration never
        // equals that marker.
        if (PLT_Didl::ParseTimeStamp(duration, seconds) && seconds >= 0 &&
            seconds < static_cast<int64_t>(PLT_MediaItemResource::kNotGiven))
            resource.m_Duration = static_cast<uint32_t>(seconds);
    }
    if (const char* size = attributeValue(node, "size")) {
        int64_t value = 0;
        if (parseNumber(size, value) && value >= 0) resource.m_Size = value;
    }
    resource.m_Protection = attributeText(node, "protection");
    readUnsigned(node, "bitrate", resource.m_Bitrate);
    readUnsigned(node, "bitsPerSample", resource.m_BitsPerSample);
    readUnsigned(node, "sampleFrequency", resource.m_SampleFrequency);
    readUnsigned(node, "nrAudioChannels", resource.m_NbAudioChannels);
    resource.m_Resolution = attributeText(node, "resolution");
    readUnsigned(node, "colorDepth", resource.m_ColorDepth);
    return resource;
}

PLT_MediaObject readObject(const pugi::xml_node& node, const std::string& document)
{
    PLT_MediaObject object;
    object.m_ObjectID = attributeText(node, "id");
    object.m_ParentID = attributeText(node, "parentID");
    const std::string restricted = attributeText(node, "restricted");
    object.m_Restricted = restricted == "1" || restricted == "true";
    // Each object carries the whole document it came from, not just its own element.
    object.m_Didl = document;
    // A repeated title or other single field keeps the last value, while artists, authors, genres,
    // album arts and resources collect one entry per element, in document order. Names not listed
    // are ignored.
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view name = localName(child);
        const std::string text(trim(child.child_value()));
        if (name == "title") object.m_Title = text;
        else if (name == "creator") object.m_Creator = text;
        else if (name == "date") object.m_Date = text;
        else if (name == "artist") object.m_Artists.push_back({text, attributeText(child, "role")});
        else if (name == "author") object.m_Authors.push_back({text, attributeText(child, "role")});
        else if (name == "genre") object.m_Genres.push_back(text);
        else if (name == "album") object.m_Album = text;
        else if (name == "albumArtURI") object.m_AlbumArts.push_back({text, attributeText(child, "profileID")});
        else if (name == "description") object.m_Description = text;
        else if (name == "longDescription") object.m_LongDescription = text;
        else if (name == "region") object.m_Region = text;
        else if (name == "rating") object.m_Rating = text;
        else if (name == "rights") object.m_Rights = text;
        else if (name == "descriptionDate") object.m_DescriptionDate = text;
        else if (name == "language") object.m_Language = text;
        else if (name == "icon") object.m_IconUri = text;
        else if (name == "class") {
            object.m_ClassType = text;
            object.m_ClassName = attributeText(child, "name");
        } else if (name == "res") object.m_Resources.push_back(readResource(child));
    }
    // Runs after the loop because it needs m_ClassType. An item element of class
    // "object.container.album" thus counts as a container too.
    object.m_IsContainer = localName(node) == "container" || object.m_ClassType.starts_with("object.container");
    return object;
}

} // namespace

const std::string& PLT_Didl::Header()
{
    static const std::string header = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
                                      " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
                                      " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""
                                      " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
    return header;
}

const std::string& PLT_Didl::Footer()
{
    static const std::string footer = "</DIDL-Lite>";
    return footer;
}

// Objects are appended, so what the caller already holds stays. Both failures return before the
// first append, and a document without items succeeds with nothing added.
bool PLT_Didl::FromDidl(const std::string& text, std::vector<PLT_MediaObject>& objects)
{
    pugi::xml_document document;
    // No entity expansion beyond the predefined ones: pugixml never loads DTDs.
    if (!document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) return false;
    const pugi::xml_node root = document.document_element();
    if (!root || localName(root) != "DIDL-Lite") return false;
    for (const pugi::xml_node& child : root.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string_view name = localName(child);
        if (name == "item" || name == "container") objects.push_back(readObject(child, text));
    }
    return true;
}

// Takes hours:minutes:seconds and drops everything from the last point: "1:02:03.500" becomes
// "1:02:03", split at offsets 4 and 1, giving 3600 + 120 + 3 = 3723. Minutes and seconds are not
// limited to 59, so "0:90:00" gives 5400. Two colons are needed; a third ends up in the hours part
// and fails there.
bool PLT_Didl::ParseTimeStamp(const std::string& input, int64_t& seconds)
{
    std::string_view text(input);
    if (const size_t point = text.rfind('.'); point != std::string_view::npos) text = text.substr(0, point);
    const size_t second = text.rfind(':');
    if (second == std::string_view::npos) return false;
    // The search starts before the last colon. With that colon at offset 0 there is nothing before
    // it, so the search finds the same colon and the equality check refuses the text.
    const size_t first = text.rfind(':', second == 0 ? 0 : second - 1);
    if (first == std::string_view::npos || first == second) return false;
    int64_t hours = 0;
    int64_t minutes = 0;
    int64_t secs = 0;
    if (!parseNumber(text.substr(0, first), hours) || !parseNumber(text.substr(first + 1, second - first - 1), minutes) ||
        !parseNumber(text.substr(second + 1), secs))
        return false;
    // A television's text must not overflow the sum.
    int64_t total = 0;
    int64_t part = 0;
    if (__builtin_mul_overflow(hours, 3600, &total) || __builtin_mul_overflow(minutes, 60, &part) ||
        __builtin_add_overflow(total, part, &total) || __builtin_add_overflow(total, secs, &total))
        return false;
    // Written only here, so a refused text leaves the caller's value as it was.
    seconds = total;
    return true;
}
