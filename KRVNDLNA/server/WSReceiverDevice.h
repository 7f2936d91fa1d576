#pragma once

#include "KRVNModel/KRVNMediaRendererType.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

// A television as the websocket server sees it: the current renderer's device, or a
// device of the Fire TV, Samsung or LG drivers that our receiver applications connect
// back from. The drivers' device classes implement it; the members of a family the
// device does not belong to keep their defaults. Called on the main thread unless
// a member says otherwise.
class WSReceiverDevice {
public:
    enum class Family { Other, FireTV, Samsung, LG };

    virtual ~WSReceiverDevice() = default;

    virtual Family family() const = 0;
    virtual std::string uuid() const = 0;
    // The television's address.
    virtual std::string host() const = 0;
    // KRVNMediaRendererTypeNativeApp while the television plays through its receiver application.
    virtual KRVNMediaRendererType mrType() const = 0;
    virtual bool isActive() const { return false; }
    // A status of the device's receiver application (the message's "message" value).
    virtual void processMessage(const nlohmann::json& message) { (void)message; }

    // LG: a second address under which the receiver application may connect back, and
    // whether the receiver application is launched.
    virtual std::string alternateHost() const { return {}; }
    virtual void setAlternateHost(const std::string& host) { (void)host; }
    virtual bool isReceiverAppLaunched() const { return false; }

    // Samsung: the websocket server stopped while the device played through its receiver.
    // May be called on the thread that stops the server.
    virtual void wsServerSocketClosed() {}

    // Fire TV and Samsung: what the device wants done once the websocket server listens,
    // set while it waits for the server; empty when it waits for nothing.
    virtual std::function<void()> socketServerReady() const { return {}; }

    // Fire TV: sends the application information ("deviceType", "orientation",
    // "ABTestScenario") to the receiver application with the instruction "UPDATE".
    virtual void sendAppInformationUpdate(const nlohmann::json& information) { (void)information; }
};
