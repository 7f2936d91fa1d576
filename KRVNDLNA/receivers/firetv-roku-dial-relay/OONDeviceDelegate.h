#pragma once

#include <nlohmann/json.hpp>

// What relay devices, their streamers and the receiver devices found through the relay
// send their relay messages through: the relay client.
class OONDeviceDelegate {
public:
    virtual ~OONDeviceDelegate() = default;

    // Sends one relay message (a JSON object) on the relay connection; false when it could
    // not be handed to the connection (logged by the relay client). (Spelled as the devices
    // know it.)
    virtual bool sendMesageDict(const nlohmann::json& message) = 0;
};
