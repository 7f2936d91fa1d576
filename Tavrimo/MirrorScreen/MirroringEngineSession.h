/*
 * Adapts the application's engine to the interface the mirror screen uses, so that the screen can
 * steer it without knowing the engine's class. Each override hands its call on to the one engine
 * given at construction.
 */
#pragma once

#include "Tavrimo/MirrorScreen/MirrorScreenSession.h"

class MirroringEngine;

// The application's mirroring engine as the mirror screen steers it.
class MirroringEngineSession final : public MirrorScreenSession {
public:
    explicit MirroringEngineSession(MirroringEngine& engine) : engine_(engine) {}

    MirroringEngineState currentState() override;
    bool isMirroring() override;
    uint32_t capturedDisplayID() override;
    void stopScreenCapture() override;
    void startScreenCapture() override;
    bool hasSampleProcessor() override;
    void increaseAccelerationMarginBy(double seconds) override;
    std::optional<uint32_t> sessionVideoHeight() override;
    void defineTargetStreamResolution() override;
    void restartMirroringOrStartIfIdle(bool startIfIdle) override;
    void stopMirroring() override;

private:
    // Held by reference and not owned: the engine must outlive this object.
    MirroringEngine& engine_;
};
