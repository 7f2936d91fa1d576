#pragma once

#include "KRVNDLNA/server/WSReceiverFinder.h"

#include <memory>

class LGTVWSFinder;

// The LG registry as the websocket server asks it: the LG device that a receiver
// application's message names by its television's address.
class LGTVReceiverFinder : public WSReceiverFinder {
public:
    explicit LGTVReceiverFinder(std::weak_ptr<LGTVWSFinder> finder);

    std::shared_ptr<WSReceiverDevice> deviceWithHost(const std::string& host) const override;
    std::shared_ptr<WSReceiverDevice> deviceWithUUID(const std::string& uuid) const override;
    void deviceDidBecomeActive(const std::shared_ptr<WSReceiverDevice>& device) override;

private:
    std::weak_ptr<LGTVWSFinder> finder_;
};
