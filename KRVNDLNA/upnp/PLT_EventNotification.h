#pragma once

#include "KRVNDLNA/upnp/UPnPHttpMessage.h"

#include <cstdint>
#include <memory>
#include <string>

// One event (GENA NOTIFY) received by the event server: the request path, the SID, the
// sequence number and the property-set body.
class PLT_EventNotification {
public:
    // Reads a NOTIFY request. Missing or empty SID, NT or NTS set the answer to 400
    // "Bad request"; none is returned also when NT or NTS have other values.
    static std::unique_ptr<PLT_EventNotification> Parse(const UPnPHttpMessage& request, UPnPHttpMessage& response);

    const std::string& GetRequestPath() const { return path_; }
    const std::string& GetSID() const { return sid_; }
    uint32_t GetEventKey() const { return eventKey_; }
    const std::string& GetXmlBody() const { return body_; }

private:
    std::string path_;
    std::string sid_;
    uint32_t eventKey_ = 0;
    std::string body_;
};
