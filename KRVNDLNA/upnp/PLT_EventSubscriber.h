#pragma once

#include <cstdint>
#include <memory>
#include <string>

class PLT_Service;

// Our subscription to the events of one service: its SID, when it expires and the
// sequence number (SEQ) of the last event applied (0 before the first).
class PLT_EventSubscriber {
public:
    PLT_EventSubscriber(std::shared_ptr<PLT_Service> service, std::string sid, int timeoutSeconds, uint64_t nowNanos);

    std::shared_ptr<PLT_Service> GetService() const { return service_; }
    const std::string& GetSID() const { return sid_; }
    // A time-out of -1 ("Second-infinite") counts as 300 s.
    void SetTimeout(int seconds, uint64_t nowNanos);
    uint64_t GetExpirationTime() const { return expirationNanos_; }
    uint32_t GetEventKey() const { return eventKey_; }
    void SetEventKey(uint32_t key) { eventKey_ = key; }

private:
    std::shared_ptr<PLT_Service> service_;
    std::string sid_;
    uint64_t expirationNanos_ = 0;
    uint32_t eventKey_ = 0;
};
