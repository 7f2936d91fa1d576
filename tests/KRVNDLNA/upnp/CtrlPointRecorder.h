/*
 * Collects control point callbacks as plain data and supplies the helpers that drive and feed such
 * tests. The callbacks append to lists under one mutex, and the getters return copies under the
 * same mutex, so a test thread can read while other threads are still reporting. pumpUntil
 * alternates virtual loop time with short real sleeps until a condition over that data holds.
 * deviceDescription builds the XML that a device can serve.
 */
#pragma once

#include "KRVNDLNA/upnp/PLT_Action.h"
#include "KRVNDLNA/upnp/PLT_CtrlPointListener.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/PLT_StateVariable.h"
#include "tests/support/RealTimeWait.h"

#include "platform/VirtualMainLoop.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

// Records what a control point tells its listeners, in order.
class CtrlPointRecorder : public PLT_CtrlPointListener {
public:
    struct ActionAnswer {
        NPT_Result result;
        std::shared_ptr<PLT_Action> action;
    };

    NPT_Result OnDeviceAdded(std::shared_ptr<PLT_DeviceData> device) override
    {
        std::lock_guard lock(mutex_);
        events_.push_back("added:" + device->GetUUID());
        devices_.push_back(device);
        return 0;
    }
    NPT_Result OnDeviceRemoved(std::shared_ptr<PLT_DeviceData> device) override
    {
        std::lock_guard lock(mutex_);
        // The device stays in devices_, so device() still finds it after removal.
        events_.push_back("removed:" + device->GetUUID());
        return 0;
    }
    NPT_Result OnActionResponse(NPT_Result result, std::shared_ptr<PLT_Action> action, void*) override
    {
        std::lock_guard lock(mutex_);
        answers_.push_back({result, action});
        return 0;
    }
    NPT_Result OnEventNotify(std::shared_ptr<PLT_Service>, const std::vector<PLT_StateVariable*>& variables) override
    {
        std::lock_guard lock(mutex_);
        std::string text;
        // Joins the variables in the order received, so A with value 1 and B with value 2 give
        // "A=1,B=2". An empty list still records an empty string, which keeps one entry per
        // notification.
        for (auto* variable : variables) text += (text.empty() ? "" : ",") + variable->GetName() + "=" + variable->GetValue();
        notifies_.push_back(text);
        return 0;
    }

    std::vector<std::string> events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t count(const std::string& event)
    {
        std::lock_guard lock(mutex_);
        // Matches the whole text, prefix included, such as "added:abc". A result above 1 reveals a
        // repeated report.
        return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
    }
    std::shared_ptr<PLT_DeviceData> device(const std::string& uuid)
    {
        std::lock_guard lock(mutex_);
        // The first match wins, so if a uuid was added twice this returns the older object; an
        // unknown uuid gives null.
        for (const auto& device : devices_) {
            if (device->GetUUID() == uuid) return device;
        }
        return nullptr;
    }
    std::vector<ActionAnswer> answers()
    {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    std::vector<std::string> notifies()
    {
        std::lock_guard lock(mutex_);
        return notifies_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::shared_ptr<PLT_DeviceData>> devices_;
    std::vector<ActionAnswer> answers_;
    std::vector<std::string> notifies_;
};

// Runs the virtual loop forward in small steps (the control point's timers) while real
// threads do their network work, until the condition holds or real time runs out.
inline bool pumpUntil(platform::VirtualMainLoop& loop, const std::function<bool()>& done,
                      std::chrono::milliseconds realTimeout = tavtest::kRealTimeWaitLimit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(50))
{
    // The limit is in real time, because virtual time moves only when the loop below advances it.
    const auto deadline = std::chrono::steady_clock::now() + realTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        loop.advance(step);
        // Gives network threads real time to run between steps. With the default step, 1800 s of
        // virtual time takes 36000 passes, at least 72 s of real sleeping, so long expiries need a
        // larger step.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Checks once more, since the condition may have become true during the last step; with a zero
    // timeout this is the only check.
    return done();
}

struct ServiceEntry {
    std::string type;
    std::string id;
    std::string scpdPath;
};

// A device description with services and optional embedded device elements.
inline std::string deviceDescription(const std::string& type, const std::string& uuid, const std::string& name,
                                     const std::vector<ServiceEntry>& services, const std::string& embedded = "")
{
    // Arguments are inserted without XML escaping, so callers must pass text that is already valid
    // there. The uuid goes in bare, as the "uuid:" prefix is added here.
    std::string out = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>" +
                      type + "</deviceType><friendlyName>" + name + "</friendlyName><modelName>Model</modelName><UDN>uuid:" +
                      uuid + "</UDN><serviceList>";
    for (const auto& service : services) {
        // The description path is used as given, but the control and event paths come from the id:
        // "x" yields /ctl/x and /evt/x. Services therefore need distinct ids to get distinct URLs.
        out += "<service><serviceType>" + service.type + "</serviceType><serviceId>" + service.id +
               "</serviceId><SCPDURL>" + service.scpdPath + "</SCPDURL><controlURL>/ctl/" + service.id +
               "</controlURL><eventSubURL>/evt/" + service.id + "</eventSubURL></service>";
    }
    // The embedded markup lands after the service list, inside the root device, and must bring its
    // own enclosing elements.
    out += "</serviceList>" + embedded + "</device></root>";
    return out;
}

} // namespace tavtest
