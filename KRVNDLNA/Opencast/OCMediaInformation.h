#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

// A media item as last known: what a LOAD carries and what the media statuses report.
// Made whole by its constructor; only the content identifier can change afterwards.
class OCMediaInformation {
public:
    OCMediaInformation(std::string contentID, int64_t streamType, std::string contentType, nlohmann::json metadata,
                       double streamDuration, nlohmann::json customData);

    const std::string& contentID() const { return contentID_; }
    void setContentID(std::string value) { contentID_ = std::move(value); }
    int64_t streamType() const { return streamType_; }
    const std::string& contentType() const { return contentType_; }
    // The "metadata" value as last received (null when none).
    const nlohmann::json& metadata() const { return metadata_; }
    // Seconds; 0 while unknown.
    double streamDuration() const { return streamDuration_; }
    // Null in this system.
    const nlohmann::json& customData() const { return customData_; }

private:
    std::string contentID_;
    int64_t streamType_;
    std::string contentType_;
    nlohmann::json metadata_;
    double streamDuration_;
    nlohmann::json customData_;
};
