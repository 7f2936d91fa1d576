/*
 * Forwards the mirror screen's requests to one engine. Calls on the capture engine or the sample
 * processor first fetch the current object and test it, since either may be null; the other calls
 * go straight through. Nothing is cached here, so each call sees the engine as it is at that
 * moment.
 */
#include "Tavrimo/MirrorScreen/MirroringEngineSession.h"

#include "engine/CaptureEngine.h"
#include "engine/MirroringEngine.h"
#include "engine/SampleProcessor.h"

MirroringEngineState MirroringEngineSession::currentState() { return engine_.currentState(); }

bool MirroringEngineSession::isMirroring() { return engine_.isMirroring(); }

uint32_t MirroringEngineSession::capturedDisplayID() { return engine_.capturedDisplayID(); }

void MirroringEngineSession::stopScreenCapture()
{
    if (auto capture = engine_.captureEngine()) {
        capture->stopScreenCapture();
    }
}

void MirroringEngineSession::startScreenCapture()
{
    if (auto capture = engine_.captureEngine()) {
        capture->startScreenCapture();
    }
}

bool MirroringEngineSession::hasSampleProcessor() { return engine_.sampleProcessor() != nullptr; }

void MirroringEngineSession::increaseAccelerationMarginBy(double seconds)
{
    if (auto processor = engine_.sampleProcessor()) {
        processor->increaseAccelerationMarginBy(seconds);
    }
}

std::optional<uint32_t> MirroringEngineSession::sessionVideoHeight()
{
    if (auto processor = engine_.sampleProcessor()) {
        return processor->videoSettings().height;
    }
    // Empty rather than 0, so that a caller can tell a missing processor from a height.
    return std::nullopt;
}

void MirroringEngineSession::defineTargetStreamResolution() { engine_.defineTargetStreamResolution(); }

void MirroringEngineSession::restartMirroringOrStartIfIdle(bool startIfIdle)
{
    engine_.restartMirroringOrStartIfIdle(startIfIdle);
}

// With a null completion block, nobody is told here when the stop has finished.
void MirroringEngineSession::stopMirroring() { engine_.stopMirroringWithCompletionBlock(nullptr); }
