#pragma once

#include "KRVNDLNA/server/WSReceiverDevice.h"

#include <memory>

class LGTVWSDevice;

// An LG webOS device as the websocket server sees it: the television whose receiver
// application connects back, found by its address (or the second address the receiver
// application speaks from). Holds the device weakly; a gone device answers empty.
class LGTVReceiverFace : public WSReceiverDevice {
public:
    explicit LGTVReceiverFace(std::weak_ptr<LGTVWSDevice> device);

    Family family() const override { return Family::LG; }
    std::string uuid() const override;
    std::string host() const override;
    KRVNMediaRendererType mrType() const override;
    bool isActive() const override;
    void processMessage(const nlohmann::json& message) override;
    std::string alternateHost() const override;
    void setAlternateHost(const std::string& host) override;
    bool isReceiverAppLaunched() const override;

    std::shared_ptr<LGTVWSDevice> device() const { return device_.lock(); }

private:
    std::weak_ptr<LGTVWSDevice> device_;
};
