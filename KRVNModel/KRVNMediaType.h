#pragma once

#include <cstdint>

// The kind of a media item. The values are bits; the stream kinds add 256 to their base
// kind. Values outside the list can occur (items read from a TV's metadata) and are kept
// as they are.
enum KRVNMediaType : int32_t {
    KRVNMediaTypeUnknown = 0,
    KRVNMediaTypeVideo = 1,
    KRVNMediaTypeAudio = 2,
    KRVNMediaTypePhoto = 4,
    KRVNMediaTypeContainer = 8,
    KRVNMediaTypeChannel = 16,
    KRVNMediaTypePerson = 32,
    KRVNMediaTypeVideoStream = 257,
    KRVNMediaTypeAudioStream = 258,
};
