#pragma once

#include "engine/MirroringEngineState.h"

#include <functional>

// What the device manager needs of the mirroring engine: its state and its stop. The
// engine implements it.
class MirroringSessionControl {
public:
    virtual ~MirroringSessionControl() = default;

    virtual MirroringEngineState currentState() const = 0;
    // Stops the running session; the block (when given) runs once stream generation ended.
    virtual void stopMirroringWithCompletionBlock(std::function<void()> completionBlock) = 0;
};
