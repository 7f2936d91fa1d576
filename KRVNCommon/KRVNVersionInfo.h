#pragma once

#include <mutex>
#include <optional>
#include <string>

// Version texts of the device layer.
class KRVNVersionInfo {
public:
    // The device layer's revision: the text of the bundle resource "RevisionNumber.txt",
    // unchanged; read once found and kept; none while the resource is missing.
    static std::optional<std::string> revision();
    // The device layer's version text as the facade reports it.
    static std::string sdkVersion();
};
