#pragma once

#include "KRVNDLNA/server/ManifestTag.h"

#include <memory>
#include <string>
#include <vector>

// Reduces an HLS playlist for televisions that play HLS themselves. A master playlist
// (one that mentions "EXT-X-STREAM-INF") keeps only the header, version, rendition,
// variant, session and start tags, and loses the variants less than 640 lines high with
// their URIs; a media playlist keeps every "#EXT" line with the URI that follows it.
// Comments, blank lines and unknown tags leave no trace.
class KRVNVHLSManifestFilter {
public:
    explicit KRVNVHLSManifestFilter(std::string manifestString);

    // The kept tags joined by newlines, without a newline at the end.
    std::string stringValue() const;

    // Appends the tag when it passes the filter; nothing for no tag.
    void storeTag(std::unique_ptr<ManifestTag> tag);

private:
    void parseManifestString(const std::string& manifestString);

    std::string Manifest_;
    bool isMasterPlaylist_ = false;
    std::vector<std::unique_ptr<ManifestTag>> tags_;
};
