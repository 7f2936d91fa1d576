#pragma once

#include <optional>
#include <string>

// What the device layer needs of the application's delegate to show its alerts. The
// facade's delegate derives from this class; both methods are optional: the defaults
// mean "does not answer".
class KRVNAlertDelegate {
public:
    virtual ~KRVNAlertDelegate() = default;
    // Whether the application has shown its own alert of that type; none when the
    // delegate does not answer this question.
    virtual std::optional<bool> showSDKAlertForType(int type)
    {
        (void)type;
        return std::nullopt;
    }
    virtual bool respondsToAlertFromSDK() const { return false; }
    virtual void alertFromSDK(const std::string& title, const std::optional<std::string>& message, int errorType)
    {
        (void)title;
        (void)message;
        (void)errorType;
    }
};
