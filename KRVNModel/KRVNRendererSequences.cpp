/*
 * Finds steps in two lookups: the family's dictionary gives a sequence name, and the shared
 * descriptions turn that name into a list of steps. Transitions are looked up by a key for the
 * current state and kind, then by the requested kind. Both transition and reset lookups can end in
 * defaultSequence, and describedSequence does the second lookup for them all.
 */
#include "KRVNModel/KRVNRendererSequences.h"

#include "KRVNCommon/KRVNLog.h"

KRVNRendererSequences::KRVNRendererSequences(Dictionary sequenceDictionary,
                                             std::shared_ptr<const Dictionary> sequenceDescriptions)
    : sequenceDictionary_(std::move(sequenceDictionary)), sequenceDescriptions_(std::move(sequenceDescriptions))
{
}

std::string KRVNRendererSequences::kindText(std::optional<int> mediaType)
{
    if (!mediaType) {
        return "";
    }
    switch (*mediaType) {
    case KRVNMediaTypeVideo:
    case KRVNMediaTypeVideoStream:
        return "Video";
    case KRVNMediaTypeAudio:
    case KRVNMediaTypeAudioStream:
        return "Audio";
    case KRVNMediaTypePhoto:
        return "Image";
    default:
        return "";
    }
}

// None means the name is not a string or has no array described under it. An empty array gives an
// empty list of steps instead, which callers take as found.
std::optional<KRVNRendererSequences::Steps> KRVNRendererSequences::describedSequence(const Dictionary& name) const
{
    if (!name.is_string() || !sequenceDescriptions_ || !sequenceDescriptions_->is_object()) {
        return std::nullopt;
    }
    const auto found = sequenceDescriptions_->find(name.get<std::string>());
    if (found == sequenceDescriptions_->end() || !found->is_array()) {
        return std::nullopt;
    }
    Steps steps;
    for (const auto& step : *found) {
        // Entries that are not strings are skipped, and the remaining steps keep their order.
        if (step.is_string()) {
            steps.push_back(step.get<std::string>());
        }
    }
    return steps;
}

std::optional<KRVNRendererSequences::Steps> KRVNRendererSequences::sequenceForTransitionFromMediaItem(
    std::optional<int> fromMediaItem, KRVNRendererTransportState inTransportState, std::optional<int> toMediaItem) const
{
    // Every state but paused counts as playing, stopped included. A paused audio stream followed
    // by a photo looks up "PausedAudio" and then "Image"; with no current item the key is just
    // "Paused" or "Playing".
    const std::string currentKey =
        std::string(inTransportState == KRVNRendererTransportStatePaused ? "Paused" : "Playing") + kindText(fromMediaItem);
    const std::string requestedKey = kindText(toMediaItem);
    KRVNLog(this, "Current MediaItem type: {}, Requested MediaItem type: {}", currentKey, requestedKey);

    if (sequenceDictionary_.is_object()) {
        const auto transition = sequenceDictionary_.find(currentKey);
        if (transition != sequenceDictionary_.end() && transition->is_object()) {
            const auto name = transition->find(requestedKey);
            if (name != transition->end()) {
                // A name without a description does not end the search; control falls through to
                // the default sequence.
                if (auto steps = describedSequence(*name)) {
                    return steps;
                }
            }
        }
    }
    return defaultSequence();
}

std::optional<KRVNRendererSequences::Steps> KRVNRendererSequences::defaultSequence() const
{
    if (!sequenceDictionary_.is_object()) {
        return std::nullopt;
    }
    const auto name = sequenceDictionary_.find("Default");
    return name == sequenceDictionary_.end() ? std::nullopt : describedSequence(*name);
}

std::optional<KRVNRendererSequences::Steps> KRVNRendererSequences::resetSequence() const
{
    if (sequenceDictionary_.is_object()) {
        const auto name = sequenceDictionary_.find("Reset");
        if (name != sequenceDictionary_.end()) {
            // Returns even when nothing is described under the name, unlike a transition; only a
            // missing "Reset" entry leads to the default.
            return describedSequence(*name);
        }
    }
    return defaultSequence();
}
