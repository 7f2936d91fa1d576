#pragma once

#include "KRVNModel/MediaItems/PLT_MediaObject.h"

#include <cstdint>
#include <string>
#include <vector>

// DIDL-Lite documents: the start tag the device layer writes, reading objects back, and
// the values that UPnP AV answers carry in DIDL-Lite form.
class PLT_Didl {
public:
    // The start tag with the DIDL-Lite, Dublin Core, UPnP and DLNA namespaces.
    static const std::string& Header();
    static const std::string& Footer();

    // Reads every item and container of a DIDL-Lite document, in document order. False
    // (objects untouched) for a text that is not XML or whose root is not DIDL-Lite.
    // Elements are matched by their local names, whatever prefixes the document binds.
    static bool FromDidl(const std::string& text, std::vector<PLT_MediaObject>& objects);

    // Reads "H+:MM:SS[.fraction]" into whole seconds (hours × 3600 + minutes × 60 +
    // seconds, the fraction dropped). False, leaving `seconds` alone, for a text with
    // fewer than two colons or a part that is no number.
    static bool ParseTimeStamp(const std::string& text, int64_t& seconds);
};
