/*
 * Splits a playlist into tags, attaches to each the URI line that follows it and joins the kept
 * tags again. The constructor does the parsing, so stringValue only reads tags_. Whether the
 * playlist is a master is settled before parsing starts, because storeTag needs the answer for
 * each tag.
 */
#include "KRVNDLNA/server/KRVNVHLSManifestFilter.h"

#include "KRVNDLNA/server/URLTag.h"

#include <string_view>

KRVNVHLSManifestFilter::KRVNVHLSManifestFilter(std::string manifestString)
    : Manifest_(std::move(manifestString)),
      isMasterPlaylist_(Manifest_.find("EXT-X-STREAM-INF") != std::string::npos)
{
    parseManifestString(Manifest_);
}

void KRVNVHLSManifestFilter::parseManifestString(const std::string& manifestString)
{
    std::unique_ptr<URLTag> current;
    const std::string_view text = manifestString;
    size_t start = 0;
    // Text that ends in a newline gives one last empty line at start == size, which is dropped;
    // after that start is size + 1 and the loop ends.
    while (start <= text.size()) {
        // Lines end with LF, CR LF or CR.
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
            ++start;
        }

        if (line.starts_with("#EXT")) {
            // A tag is stored only when the next one begins, since its URI may still follow; the
            // call after the loop stores the last.
            storeTag(std::move(current));
            current = std::make_unique<URLTag>(std::string(line));
        } else if (line.starts_with("#") || line.empty()) {
            continue;  // comments and blank lines are dropped
        } else if (current) {
            current->setUrlString(std::string(line));  // a later URI replaces an earlier one
        }
    }
    storeTag(std::move(current));
}

void KRVNVHLSManifestFilter::storeTag(std::unique_ptr<ManifestTag> tag)
{
    if (!tag) {
        return;
    }
    if (tag->isValid() || !isMasterPlaylist_) {
        tags_.push_back(std::move(tag));
    }
}

std::string KRVNVHLSManifestFilter::stringValue() const
{
    std::string result;
    for (size_t i = 0; i < tags_.size(); ++i) {
        if (i > 0) {
            result += '\n';
        }
        result += tags_[i]->stringValue();
    }
    return result;
}
