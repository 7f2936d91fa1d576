#pragma once

#include "KRVNDLNA/upnp/UPnPResult.h"

#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class PLT_Service;

// One state variable of a service, as its service description declares it, with the
// value last reported by the device.
class PLT_StateVariable {
public:
    PLT_StateVariable(PLT_Service* service, std::string name, std::string dataType, bool sendEvents);

    const std::string& GetName() const { return name_; }
    const std::string& GetDataType() const { return dataType_; }
    bool IsSendingEvents() const { return sendEvents_; }
    PLT_Service* GetService() const { return service_; }

    // The numeric range a service description declares ("allowedValueRange").
    struct AllowedValueRange {
        int64_t minimum = 0;
        int64_t maximum = 0;
        int64_t step = 1;
    };

    void SetAllowedValues(std::vector<std::string> values) { allowedValues_ = std::move(values); }
    const std::vector<std::string>& GetAllowedValues() const { return allowedValues_; }
    void SetAllowedValueRange(std::optional<AllowedValueRange> range) { allowedRange_ = range; }
    const std::optional<AllowedValueRange>& GetAllowedValueRange() const { return allowedRange_; }
    void SetDefaultValue(std::string value) { value_ = std::move(value); }

    // Takes a reported value. A string variable with a list of allowed values takes only
    // one of them (the comma-separated form for list-valued variables such as
    // CurrentTransportActions: each item); anything else: NPT_ERROR_INVALID_PARAMETERS.
    NPT_Result SetValue(const std::string& value);
    std::string GetValue() const;

private:
    PLT_Service* service_;
    std::string name_;
    std::string dataType_;
    bool sendEvents_;
    std::vector<std::string> allowedValues_;
    std::optional<AllowedValueRange> allowedRange_;
    mutable std::mutex mutex_;
    std::string value_;
};
