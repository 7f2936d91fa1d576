#pragma once

#include "KRVNModel/KRVNMediaType.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>

// The controls a TV offers for one kind of media, as bits.
enum KRVNRendererCapability : int {
    KRVNRendererCapabilityVolume = 1,       // "VOLUME"
    KRVNRendererCapabilitySeekTrans = 2,    // "SEEK_TRANS": seek while transitioning
    KRVNRendererCapabilitySeekPaused = 4,   // "SEEK_PAUSED"
    KRVNRendererCapabilitySeekPlaying = 8,  // "SEEK_PLAYING"
    KRVNRendererCapabilityPause = 16,       // "PAUSE"
    KRVNRendererCapabilityShowPosition = 32, // "SHOW_POSITION"
    KRVNRendererCapabilityMute = 64,        // "MUTE"
    KRVNRendererCapabilitySeek = 14,        // "SEEK": the three seek bits
};

// One family's controls per media kind, read from its "RendererCapabilities" entry of
// the capabilities list. Immutable after construction; read from any thread.
class KRVNRendererCapabilityList {
public:
    using Dictionary = nlohmann::ordered_json;

    // The entry maps media kind names ("Video", "Audio", "Photo", "VideoStream",
    // "AudioStream") to comma-separated capability names ("VOLUME,MUTE,SEEK"). Each piece
    // is compared exactly, without trimming; unknown pieces add nothing. Keys that name
    // no media kind ("MaxVolume", "locale") are passed over.
    explicit KRVNRendererCapabilityList(const Dictionary& actionsList);

    // The bits for that media type; 0 when the family has no entry for it.
    int getCapabilitiesForMediaType(int mediaType) const;

    // The bits of one capability text ("VOLUME,MUTE" gives 65).
    static int capabilitiesFromString(const std::string& text);
    // The media type of a kind name; none for a name that is no media kind.
    static std::optional<KRVNMediaType> mediaTypeFromKindName(const std::string& name);

private:
    std::map<int, int> capabilities_;
};
