#pragma once

#include "KRVNDLNA/server/WSReceiverFinder.h"

#include <memory>

class FireTVFinder;

// The Fire TV registry as the websocket server asks it: the device a receiver's message
// names by uuid, or by the address the receiver speaks from. Devices found through the
// relay come first, as only their receivers speak over the websocket server by uuid.
class FireTVReceiverFinder : public WSReceiverFinder {
public:
    explicit FireTVReceiverFinder(std::weak_ptr<FireTVFinder> finder);

    std::shared_ptr<WSReceiverDevice> deviceWithUUID(const std::string& uuid) const override;
    std::shared_ptr<WSReceiverDevice> deviceWithHost(const std::string& host) const override;

private:
    std::weak_ptr<FireTVFinder> finder_;
};
