/*
 * Declares the EngineLink that answers the models from a MirroringEngine given at construction.
 */
#pragma once

#include "Tavrimo/models/EngineLink.h"

class MirroringEngine;

// The application's mirroring engine behind the models' seam.
class MirroringEngineLink final : public EngineLink {
public:
    explicit MirroringEngineLink(MirroringEngine& engine) : engine_(engine) {}

    platform::Observable<MirroringEngineState>& currentState() override;
    platform::Observable<double>& mirroringDuration() override;
    platform::Observable<uint32_t>& capturedDisplayID() override;
    platform::Observable<int64_t>& capturedWindowNumber() override;
    void startMirroring() override;
    bool isMirroring() override;
    std::shared_ptr<SessionSound> sessionSound() override;

private:
    // Held by reference and not owned: the engine must outlive this link and those who use the
    // observables obtained through it.
    MirroringEngine& engine_;
};
