#pragma once

#include "KRVNDLNA/server/WSReceiverDevice.h"

#include <memory>

class FireTVDevice;

// A Fire TV device as the websocket server sees it: its uuid, the address its receiver
// speaks from, and the receiver's messages, app information and server-ready work handed
// to the device. The device is not held: once it is gone, the face answers empty values.
class FireTVReceiverDevice : public WSReceiverDevice {
public:
    explicit FireTVReceiverDevice(std::weak_ptr<FireTVDevice> device);

    Family family() const override { return Family::FireTV; }
    std::string uuid() const override;
    std::string host() const override;
    KRVNMediaRendererType mrType() const override;
    bool isActive() const override;
    void processMessage(const nlohmann::json& message) override;
    std::function<void()> socketServerReady() const override;
    void sendAppInformationUpdate(const nlohmann::json& information) override;

    std::shared_ptr<FireTVDevice> device() const { return device_.lock(); }

private:
    std::weak_ptr<FireTVDevice> device_;
};
