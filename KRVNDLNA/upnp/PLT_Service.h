#pragma once

#include "KRVNDLNA/upnp/PLT_ActionDesc.h"
#include "KRVNDLNA/upnp/PLT_StateVariable.h"
#include "KRVNDLNA/upnp/UPnPResult.h"
#include "KRVNDLNA/upnp/UPnPUrl.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class PLT_DeviceData;

// One service of a device: the entry of its device description, and once its service
// description (SCPD) has been applied, its actions and state variables.
class PLT_Service {
public:
    PLT_Service(std::weak_ptr<PLT_DeviceData> device, std::string serviceType, std::string serviceId,
                std::string scpdUrl, std::string controlUrl, std::string eventSubUrl);

    std::string GetServiceType() const;
    // Makes the service report that version ("urn:...:AVTransport:2" becomes
    // "urn:...:AVTransport:1"), so that actions named with the version-1 type find it and
    // go out under that type. A type without a trailing version number stays as it is.
    void ForceVersion(unsigned int version);
    const std::string& GetServiceID() const { return serviceId_; }
    const std::string& GetSCPDURL() const { return scpdUrl_; }
    const std::string& GetControlURL() const { return controlUrl_; }
    const std::string& GetEventSubURL() const { return eventSubUrl_; }
    // The URLs made absolute against the device's description; none when that fails.
    std::optional<UPnPUrl> GetAbsoluteSCPDURL() const;
    std::optional<UPnPUrl> GetAbsoluteControlURL() const;
    std::optional<UPnPUrl> GetAbsoluteEventSubURL() const;
    std::shared_ptr<PLT_DeviceData> GetDevice() const { return device_.lock(); }

    // Applies a service description. NPT_FAILURE when it is not XML with an "scpd" root;
    // the service then stays as it was.
    NPT_Result SetSCPDXML(const std::string& xml);
    // Described with at least one action.
    bool IsValid() const { return described_ && !actions_.empty(); }

    const std::vector<std::shared_ptr<PLT_ActionDesc>>& GetActionDescs() const { return actions_; }
    std::shared_ptr<PLT_ActionDesc> FindActionDesc(const std::string& name) const;
    const std::vector<std::unique_ptr<PLT_StateVariable>>& GetStateVariables() const { return variables_; }
    PLT_StateVariable* FindStateVariable(const std::string& name, bool ignoreCase = false) const;
    // True when at least one state variable sends events.
    bool IsSubscribable() const;

private:
    std::weak_ptr<PLT_DeviceData> device_;
    mutable std::mutex typeMutex_;
    std::string serviceType_;
    std::string serviceId_;
    std::string scpdUrl_;
    std::string controlUrl_;
    std::string eventSubUrl_;
    bool described_ = false;
    std::vector<std::shared_ptr<PLT_ActionDesc>> actions_;
    std::vector<std::unique_ptr<PLT_StateVariable>> variables_;
};
