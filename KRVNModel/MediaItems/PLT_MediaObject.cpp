/*
 * Turns media objects into the XML item elements of a DIDL-Lite answer and derives their class
 * from a file name. ToDidl builds the element as one string, passing texts through EscapeXML and
 * resource durations through FormatTimeStamp. The code keeps no state of its own, so calls may
 * come in any order.
 */
#include "KRVNModel/MediaItems/PLT_MediaObject.h"

#include "KRVNModel/MediaItems/PLT_MimeType.h"

#include <fmt/format.h>

std::string PLT_MediaObject::GetUPnPClass(const std::string& filename)
{
    // The prefixes are compared with regard to letter case, which works because GetMimeType
    // returns its table's own spelling, whatever the case of the file name.
    const std::string mimeType = PLT_MimeType::GetMimeType(filename);
    if (mimeType.starts_with("audio")) return "object.item.audioItem.musicTrack";
    if (mimeType.starts_with("video")) return "object.item.videoItem";
    if (mimeType.starts_with("image")) return "object.item.imageItem.photo";
    // An HLS playlist is announced to the television as a video item.
    if (mimeType.starts_with("application/x-mpegURL")) return "object.item.videoItem";
    return "object.item";
}

std::string PLT_MediaObject::EscapeXML(const std::string& text)
{
    // One pass over the input, so the ampersand of an entity just written is not escaped again.
    // The size reserved is only a lower bound.
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string PLT_MediaObject::FormatTimeStamp(uint32_t seconds)
{
    // Hours are not wrapped at 24. For example, 3725 seconds give 1, 62 % 60 = 2 and 5, hence
    // "1:02:05.000".
    return fmt::format("{}:{:02d}:{:02d}.000", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

namespace {

// The element and attribute names are written as they are, so callers must pass valid XML names;
// only the text and the role are escaped. An empty role leaves the attribute out.
void appendElement(std::string& out, const char* name, const std::string& text, const std::string& role = {},
                   const char* roleAttribute = "role")
{
    out += '<';
    out += name;
    if (!role.empty()) {
        out += ' ';
        out += roleAttribute;
        out += "=\"" + PLT_MediaObject::EscapeXML(role) + '"';
    }
    out += '>';
    out += PLT_MediaObject::EscapeXML(text);
    out += "</";
    out += name;
    out += '>';
}

} // namespace

std::string PLT_MediaObject::ToDidl(uint32_t mask) const
{
    std::string out = "<item id=\"" + EscapeXML(m_ObjectID) + "\" parentID=\"" + EscapeXML(m_ParentID) +
                      "\" restricted=\"" + (m_Restricted ? "1" : "0") + "\">";
    appendElement(out, "dc:title", m_Title);
    if (mask & kMaskCreator) appendElement(out, "dc:creator", m_Creator.empty() ? std::string("Unknown") : m_Creator);
    if (mask & kMaskArtist) {
        for (const PersonRole& artist : m_Artists) appendElement(out, "upnp:artist", artist.name, artist.role);
    }
    if (mask & kMaskAuthor) {
        for (const PersonRole& author : m_Authors) appendElement(out, "upnp:author", author.name, author.role);
    }
    if ((mask & kMaskAlbum) && !m_Album.empty()) appendElement(out, "upnp:album", m_Album);
    if (mask & kMaskGenre) {
        // Without genres one "Unknown" element is written, whereas empty artist and author lists
        // write nothing.
        if (m_Genres.empty()) appendElement(out, "upnp:genre", "Unknown");
        for (const std::string& genre : m_Genres) appendElement(out, "upnp:genre", genre);
    }
    if (mask & kMaskAlbumArtURI) {
        for (const AlbumArt& art : m_AlbumArts)
            appendElement(out, "upnp:albumArtURI", art.uri, art.dlnaProfile, "dlna:profileID");
    }
    if (mask & kMaskResource) {
        for (const PLT_MediaItemResource& resource : m_Resources) {
            out += "<res";
            // The duration bit has an effect only together with kMaskResource, since it is tested
            // inside that block.
            if ((mask & kMaskResDuration) && resource.m_Duration != PLT_MediaItemResource::kNotGiven)
                out += " duration=\"" + FormatTimeStamp(resource.m_Duration) + '"';
            out += " protocolInfo=\"" + EscapeXML(resource.m_ProtocolInfo.ToString()) + "\">";
            out += EscapeXML(resource.m_Uri);
            out += "</res>";
        }
    }
    appendElement(out, "upnp:class", m_ClassType, m_ClassName, "name");
    out += "</item>";
    return out;
}
