#pragma once

#include <string>

// DIDL-Lite helpers for media objects.
class PLT_MediaObject {
public:
    // The DIDL-Lite class of a media file by the MIME type of its name: audio files are
    // music tracks, video files and HLS playlists video items, images photos, anything
    // else a plain item.
    static std::string GetUPnPClass(const std::string& filename);
};
