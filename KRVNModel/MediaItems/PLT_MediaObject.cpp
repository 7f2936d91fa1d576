#include "KRVNModel/MediaItems/PLT_MediaObject.h"

#include "KRVNModel/MediaItems/PLT_MimeType.h"

std::string PLT_MediaObject::GetUPnPClass(const std::string& filename)
{
    const std::string mimeType = PLT_MimeType::GetMimeType(filename);
    if (mimeType.starts_with("audio")) return "object.item.audioItem.musicTrack";
    if (mimeType.starts_with("video")) return "object.item.videoItem";
    if (mimeType.starts_with("image")) return "object.item.imageItem.photo";
    // An HLS playlist is announced to the television as a video item.
    if (mimeType.starts_with("application/x-mpegURL")) return "object.item.videoItem";
    return "object.item";
}
