#pragma once

#include <string>
#include <vector>

// The named workarounds one family needs ("NoHTTPS", "DontStopWhenAlreadyStopped"...),
// from its "RendererWorkarounds" entry. Immutable after construction.
class KRVNRendererWorkarounds {
public:
    explicit KRVNRendererWorkarounds(std::vector<std::string> workaroundsArray);

    const std::vector<std::string>& workarounds() const { return workarounds_; }
    // Whether the family carries exactly that name.
    bool isWorkaroundEnabled(const std::string& name) const;

private:
    std::vector<std::string> workarounds_;
};
