#pragma once

#include <memory>
#include <string>

class KRVNRendererDevice;

// What the media model reads of the media renderer that drives the selected television:
// the device it drives and its family's workarounds. The renderer control implements it.
class KRVNMediaRendererInfo {
public:
    virtual ~KRVNMediaRendererInfo() = default;

    virtual std::shared_ptr<KRVNRendererDevice> rendererDevice() const = 0;
    // True when the workarounds of the television's family hold exactly that name.
    virtual bool isWorkaroundEnabled(const std::string& name) const = 0;
};
