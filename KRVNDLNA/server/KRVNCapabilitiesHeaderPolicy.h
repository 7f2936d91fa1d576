#pragma once

#include "KRVNDLNA/server/KRVNHTTPHeaderPolicy.h"

// The server's header decisions taken from the capabilities list: a family's extension
// and content-type mappings, its workarounds, and the content type with fixed content
// features some families need. Requests from hosts the device layer does not know get
// the server's own rules.
class KRVNCapabilitiesHeaderPolicy : public KRVNHTTPHeaderPolicy {
public:
    std::string mappedPath(const std::string& path, const KRVNRendererDevice* device) const override;
    std::string mappedContentType(const std::string& contentType, const KRVNRendererDevice* device) const override;
    bool isWorkaroundEnabled(const std::string& name, const KRVNRendererDevice* device) const override;
    std::optional<std::pair<std::string, std::string>> contentTypeAndFeatures(
        const std::string& contentType, const KRVNRendererDevice* device) const override;
};
