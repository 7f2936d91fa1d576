#pragma once

#include "KRVNDLNA/upnp/PLT_ActionDesc.h"
#include "KRVNDLNA/upnp/UPnPResult.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class PLT_DeviceData;

// One invocation of an action on a device: the argument values going out and coming back,
// and the UPnP error of a fault answer.
class PLT_Action {
public:
    PLT_Action(std::shared_ptr<PLT_ActionDesc> description, std::shared_ptr<PLT_DeviceData> rootDevice);

    PLT_ActionDesc& GetActionDesc() const { return *description_; }
    std::shared_ptr<PLT_DeviceData> GetRootDevice() const { return root_; }

    // Sets an argument of the action's description; NPT_FAILURE for an unknown name.
    NPT_Result SetArgumentValue(const std::string& name, const std::string& value);
    // NPT_ERROR_NO_SUCH_ITEM when the argument has no value.
    NPT_Result GetArgumentValue(const std::string& name, std::string& value) const;
    std::string GetArgumentValue(const std::string& name) const;
    // Every argument of the direction (in when `input`) has a value: 0, else NPT_FAILURE.
    NPT_Result VerifyArguments(bool input) const;
    // Forgets the output values (before an answer is read).
    void ClearOutputArguments();

    // The SOAP 1.1 envelope of the request, input arguments in the description's order.
    std::string FormatSoapRequest() const;

    void SetError(unsigned int code, const std::string& description);
    unsigned int GetErrorCode() const;
    std::string GetErrorDescription() const;

    static constexpr const char* kEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
    static constexpr const char* kEncodingNamespace = "http://schemas.xmlsoap.org/soap/encoding/";

private:
    std::shared_ptr<PLT_ActionDesc> description_;
    std::shared_ptr<PLT_DeviceData> root_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> values_;
    unsigned int errorCode_ = 0;
    std::string errorDescription_;
};
