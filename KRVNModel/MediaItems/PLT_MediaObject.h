#pragma once

#include "KRVNModel/MediaItems/PLT_MediaItemResource.h"

#include <cstdint>
#include <string>
#include <vector>

// A DIDL-Lite object (item or container) with the fields the device layer writes and
// reads, and the serialiser of an item element.
class PLT_MediaObject {
public:
    struct PersonRole {
        std::string name;
        std::string role;
    };
    struct AlbumArt {
        std::string uri;
        std::string dlnaProfile;
    };

    // Parts of the item element that ToDidl writes besides id, title, resource and class.
    enum Mask : uint32_t {
        kMaskCreator = 1u << 0,
        kMaskArtist = 1u << 1,
        kMaskAuthor = 1u << 2,
        kMaskAlbum = 1u << 3,
        kMaskGenre = 1u << 4,
        kMaskAlbumArtURI = 1u << 5,
        kMaskResource = 1u << 6,
        kMaskResDuration = 1u << 7,
    };

    // The DIDL-Lite class of a media file by the MIME type of its name: audio files are
    // music tracks, video files and HLS playlists video items, images photos, anything
    // else a plain item.
    static std::string GetUPnPClass(const std::string& filename);

    // The item element ("<item …>…</item>") with the parts of the mask: no declaration,
    // no line breaks; every text XML-escaped.
    std::string ToDidl(uint32_t mask) const;

    // "H:MM:SS.000" (hours without leading zero).
    static std::string FormatTimeStamp(uint32_t seconds);
    // The five XML characters replaced by their entities.
    static std::string EscapeXML(const std::string& text);

    bool m_IsContainer = false;
    std::string m_ObjectID;
    std::string m_ParentID;
    bool m_Restricted = true;
    std::string m_Title;
    std::string m_Creator;
    std::string m_Date;
    std::vector<PersonRole> m_Artists;
    std::vector<PersonRole> m_Authors;
    std::vector<std::string> m_Genres;
    std::string m_Album;
    std::vector<AlbumArt> m_AlbumArts;
    std::string m_Description;
    std::string m_LongDescription;
    std::string m_Region;
    std::string m_Rating;
    std::string m_Rights;
    std::string m_DescriptionDate;
    std::string m_Language;
    std::string m_IconUri;
    std::string m_ClassType;
    std::string m_ClassName;
    std::vector<PLT_MediaItemResource> m_Resources;
    // The document the object was read from (empty for objects made in the program).
    std::string m_Didl;
};
