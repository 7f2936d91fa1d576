/*
 * Moves its by-value arguments into the members; the media channel passes copies, so its later
 * updates do not reach a finished record.
 */
#include "KRVNDLNA/Opencast/OCMediaInformation.h"

OCMediaInformation::OCMediaInformation(std::string contentID, int64_t streamType, std::string contentType,
                                       nlohmann::json metadata, double streamDuration, nlohmann::json customData)
    : contentID_(std::move(contentID))
    , streamType_(streamType)
    , contentType_(std::move(contentType))
    , metadata_(std::move(metadata))
    , streamDuration_(streamDuration)
    , customData_(std::move(customData))
{
}
