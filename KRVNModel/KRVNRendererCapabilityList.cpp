/*
 * Turns a JSON object of media kind names and comma-separated capability texts into one bit mask
 * per media type. The constructor does all the parsing: it picks out the keys that name a kind and
 * sends their texts through the name table. Later queries are map lookups that give 0 for a type
 * with no entry.
 */
#include "KRVNModel/KRVNRendererCapabilityList.h"

#include <array>
#include <string_view>
#include <utility>

namespace {

constexpr std::array<std::pair<std::string_view, int>, 8> kCapabilityNames = {{
    {"VOLUME", KRVNRendererCapabilityVolume},
    {"SEEK_TRANS", KRVNRendererCapabilitySeekTrans},
    {"SEEK_PAUSED", KRVNRendererCapabilitySeekPaused},
    {"SEEK_PLAYING", KRVNRendererCapabilitySeekPlaying},
    {"PAUSE", KRVNRendererCapabilityPause},
    {"SHOW_POSITION", KRVNRendererCapabilityShowPosition},
    {"MUTE", KRVNRendererCapabilityMute},
    {"SEEK", KRVNRendererCapabilitySeek},
}};

// Compares the whole piece, case included, so an empty piece or one with a leading space gives 0.
int bitsOfPiece(std::string_view piece)
{
    for (const auto& [name, bits] : kCapabilityNames) {
        if (piece == name) {
            return bits;
        }
    }
    return 0;
}

} // namespace

KRVNRendererCapabilityList::KRVNRendererCapabilityList(const Dictionary& actionsList)
{
    if (!actionsList.is_object()) {
        return;
    }
    for (const auto& [key, value] : actionsList.items()) {
        const auto mediaType = mediaTypeFromKindName(key);
        if (!mediaType) {
            continue;
        }
        // A known kind whose value is not a string is stored as 0, which a query cannot tell from
        // a missing kind.
        capabilities_[*mediaType] = value.is_string() ? capabilitiesFromString(value.get<std::string>()) : 0;
    }
}

int KRVNRendererCapabilityList::getCapabilitiesForMediaType(int mediaType) const
{
    const auto found = capabilities_.find(mediaType);
    return found == capabilities_.end() ? 0 : found->second;
}

int KRVNRendererCapabilityList::capabilitiesFromString(const std::string& text)
{
    int bits = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        // Without a comma the substring runs to the end. OR makes overlaps harmless: "MUTE,SEEK"
        // gives 64 | 14 = 78, and a further "SEEK_PAUSED" leaves 78.
        bits |= bitsOfPiece(rest.substr(0, comma));
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return bits;
}

std::optional<KRVNMediaType> KRVNRendererCapabilityList::mediaTypeFromKindName(const std::string& name)
{
    if (name == "Video") {
        return KRVNMediaTypeVideo;
    }
    if (name == "Audio") {
        return KRVNMediaTypeAudio;
    }
    if (name == "AudioStream") {
        return KRVNMediaTypeAudioStream;
    }
    if (name == "VideoStream") {
        return KRVNMediaTypeVideoStream;
    }
    if (name == "Photo") {
        return KRVNMediaTypePhoto;
    }
    return std::nullopt;
}
