#pragma once

#include "KRVNModel/KRVNMediaType.h"
#include "KRVNModel/KRVNRendererDeviceState.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Which sequence of UPnP steps ("Stop", "Reset", "SetURI", "Play") one family runs when
// the renderer switches from the item on the TV to the next one. Built from the family's
// "RendererSequences" entry and the list's "SequenceDescriptions". Immutable after
// construction; read from any thread.
class KRVNRendererSequences {
public:
    using Dictionary = nlohmann::ordered_json;
    using Steps = std::vector<std::string>;

    // sequenceDictionary: "Default" (a sequence name), optional "Reset" (a name), and the
    // transition keys "PlayingVideo", "PausedAudio", ... each mapping the requested kind
    // ("Video", "Audio", "Image") to a name. sequenceDescriptions: name -> step names;
    // shared with the other families of the same list.
    KRVNRendererSequences(Dictionary sequenceDictionary, std::shared_ptr<const Dictionary> sequenceDescriptions);

    // The steps for going from the current item (its media type; none when the TV holds
    // none) in the TV's transport state to the requested item; the default sequence when
    // the family names none for that transition. None when no sequence is described.
    std::optional<Steps> sequenceForTransitionFromMediaItem(std::optional<int> fromMediaItem,
                                                            KRVNRendererTransportState inTransportState,
                                                            std::optional<int> toMediaItem) const;
    std::optional<Steps> defaultSequence() const;
    // The family's "Reset" sequence, else the default one; none when "Reset" names a
    // sequence the list does not describe.
    std::optional<Steps> resetSequence() const;

    const Dictionary& sequenceDictionary() const { return sequenceDictionary_; }

    // "Video" for video and video streams, "Audio" for audio and audio streams, "Image"
    // for photos, "" for anything else.
    static std::string kindText(std::optional<int> mediaType);

private:
    std::optional<Steps> describedSequence(const Dictionary& name) const;

    Dictionary sequenceDictionary_;
    std::shared_ptr<const Dictionary> sequenceDescriptions_;
};
