#pragma once

#include <cstdint>

// The mirroring engine's session state.
enum MirroringEngineState : int32_t {
    MirroringEngineStateIdle = 1,
    MirroringEngineStateStarting = 2,
    MirroringEngineStateMirroring = 3,
    MirroringEngineStateStopping = 4,
};
