#pragma once

#include "KRVNDLNA/upnp/UPnPResult.h"

#include <memory>
#include <vector>

class PLT_Action;
class PLT_DeviceData;
class PLT_Service;
class PLT_StateVariable;

// What a control point tells its listeners. Called with the control point's lock held, on
// the thread that brought the event; a listener must not wait for another thread that
// needs the control point.
class PLT_CtrlPointListener {
public:
    virtual ~PLT_CtrlPointListener() = default;
    virtual NPT_Result OnDeviceAdded(std::shared_ptr<PLT_DeviceData> device) = 0;
    virtual NPT_Result OnDeviceRemoved(std::shared_ptr<PLT_DeviceData> device) = 0;
    virtual NPT_Result OnActionResponse(NPT_Result result, std::shared_ptr<PLT_Action> action, void* userData) = 0;
    virtual NPT_Result OnEventNotify(std::shared_ptr<PLT_Service> service,
                                     const std::vector<PLT_StateVariable*>& variables) = 0;
};
