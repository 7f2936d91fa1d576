#pragma once

#include <cstdint>

// The kind of service a media item came from.
enum KRVNAppType : int32_t {
    KRVNAppTypeGeneric = 0,
    KRVNAppTypeVideoPodcasts = 1,
    KRVNAppTypeFacebook = 2,
    KRVNAppTypeShoutcast = 3,
    KRVNAppTypeFlickr = 4,
    KRVNAppTypeYouTube = 5,
    KRVNAppTypePicasa = 6,
    KRVNAppTypeIDevice = 7,
    KRVNAppTypeLocalMediaServer = 8, // shareable, caches its DIDL-Lite, picks photos by DLNA size
};
