#pragma once

#include "KRVNDLNA/Opencast/OCMediaReceiverStatus.h"
#include "KRVNDLNA/Opencast/OCMediaStatus.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>

class OCDefaultMediaReceiverController;

// What a receiver controller tells its owner, on the connection's work queue.
class OCDefaultMediaReceiverControllerDelegate {
public:
    virtual ~OCDefaultMediaReceiverControllerDelegate() = default;

    // The receiver application's transport was joined.
    virtual void applicationDidLaunchSuccessfully() = 0;
    // The receiver answered a LAUNCH with LAUNCH_ERROR; the "reason" value as received.
    virtual void applicationFailedToLaunchWithError(const nlohmann::json& reason) = 0;
    // A LOAD was answered by a media status of that session.
    virtual void mediaDidLoadSuccessfully(int64_t mediaSessionID) = 0;
    // A receiver status listing the configured application was read.
    virtual void mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController& controller,
                                                        const OCMediaReceiverStatus& status) = 0;
    // A media status was read (never null).
    virtual void mediaReceiverControllerMediaStatusDidUpdate(OCDefaultMediaReceiverController& controller,
                                                             const std::shared_ptr<const OCMediaStatus>& status) = 0;
};
