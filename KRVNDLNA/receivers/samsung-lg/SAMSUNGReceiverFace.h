#pragma once

#include "KRVNDLNA/server/WSReceiverDevice.h"

#include <memory>

class SAMSUNGWSDevice;

// A Samsung Tizen device as the websocket server sees it: the television whose receiver
// application connects back from its address, the step it wants run once the server
// listens, and the server's stop. Holds the device weakly; a gone device answers empty.
class SAMSUNGReceiverFace : public WSReceiverDevice {
public:
    explicit SAMSUNGReceiverFace(std::weak_ptr<SAMSUNGWSDevice> device);

    Family family() const override { return Family::Samsung; }
    std::string uuid() const override;
    std::string host() const override;
    KRVNMediaRendererType mrType() const override;
    bool isActive() const override;
    void processMessage(const nlohmann::json& message) override;
    void wsServerSocketClosed() override;
    std::function<void()> socketServerReady() const override;

    std::shared_ptr<SAMSUNGWSDevice> device() const { return device_.lock(); }

private:
    std::weak_ptr<SAMSUNGWSDevice> device_;
};
