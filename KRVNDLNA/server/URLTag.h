#pragma once

#include "KRVNDLNA/server/ManifestTag.h"

#include <optional>
#include <string>

// A tag line together with the URI line that follows it, if any.
class URLTag : public ManifestTag {
public:
    using ManifestTag::ManifestTag;

    // The tag line, then a newline and the URI when one is set.
    std::string stringValue() const override;

    const std::optional<std::string>& urlString() const { return urlString_; }
    void setUrlString(std::optional<std::string> urlString) { urlString_ = std::move(urlString); }

private:
    std::optional<std::string> urlString_;
};
