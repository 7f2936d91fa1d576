/*
 * Takes over a vector of strings by move and afterwards hands it out by const reference, which is
 * valid while the object lives.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

// A list of tags, as given.
class KRVNTagsList {
public:
    KRVNTagsList() = default;
    explicit KRVNTagsList(std::vector<std::string> tags) : tags_(std::move(tags)) {}
    static KRVNTagsList initWithTags(std::vector<std::string> tags) { return KRVNTagsList(std::move(tags)); }

    const std::vector<std::string>& getTags() const { return tags_; }

private:
    std::vector<std::string> tags_;
};
