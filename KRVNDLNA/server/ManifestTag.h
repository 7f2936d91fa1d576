#pragma once

#include <string>

// One tag line of an HLS playlist, as the master-playlist filter keeps it.
class ManifestTag {
public:
    ManifestTag() = default;
    explicit ManifestTag(std::string tag) : tag_(std::move(tag)) {}
    virtual ~ManifestTag() = default;

    // Whether the tag stays in a filtered master playlist: one of the kept tags, and for
    // a variant stream a resolution at least 640 lines high (or none given).
    bool isValid() const;

    // The text the tag contributes to the filtered playlist.
    virtual std::string stringValue() const;

    const std::string& tag() const { return tag_; }
    void setTag(std::string tag) { tag_ = std::move(tag); }

private:
    std::string tag_;  // the whole line, "#" included
};
