#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// One running receiver application as the receiver's status lists it. Absent entries, and
// entries of another JSON type than a text, stay unset.
struct OCMediaReceiverApplication {
    std::optional<std::string> appId;
    std::optional<std::string> displayName;
    nlohmann::json namespaces; // the "namespaces" value as received
    std::optional<std::string> sessionId; // never filled
    std::optional<std::string> statusText;
    std::optional<std::string> transportId;
};
