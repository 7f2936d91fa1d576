/*
 * Passes the models' calls straight on to one MirroringEngine. The observables are returned by
 * reference, so subscribing to them or setting a value acts on the engine's own. The sound
 * controls are different: they are bundled on request into a Sound object that joins the capture
 * engine and the sample processor.
 */
#include "Tavrimo/models/MirroringEngineLink.h"

#include "engine/CaptureEngine.h"
#include "engine/MirroringEngine.h"
#include "engine/SampleProcessor.h"

namespace {

class Sound final : public EngineLink::SessionSound {
public:
    Sound(std::shared_ptr<CaptureEngine> capture, std::shared_ptr<SampleProcessor> processor)
        : capture_(std::move(capture)), processor_(std::move(processor))
    {
    }
    bool isCapturing() override { return capture_->isCapturing(); }
    void stopAudioCapture() override { capture_->stopAudioCapture(); }
    void startAudioCapture() override { capture_->startAudioCapture(); }
    void restartAudio() override { processor_->restartAudio(); }

private:
    // Shared ownership: both parts stay alive as long as a caller holds the handle, even if the
    // engine lets go of them meanwhile.
    std::shared_ptr<CaptureEngine> capture_;
    std::shared_ptr<SampleProcessor> processor_;
};

} // namespace

platform::Observable<MirroringEngineState>& MirroringEngineLink::currentState()
{
    return engine_.currentStateObservable();
}

platform::Observable<double>& MirroringEngineLink::mirroringDuration()
{
    return engine_.mirroringDurationObservable();
}

platform::Observable<uint32_t>& MirroringEngineLink::capturedDisplayID()
{
    return engine_.capturedDisplayIDObservable();
}

platform::Observable<int64_t>& MirroringEngineLink::capturedWindowNumber()
{
    return engine_.capturedWindowNumberObservable();
}

void MirroringEngineLink::startMirroring()
{
    engine_.startMirroring();
}

bool MirroringEngineLink::isMirroring()
{
    return engine_.isMirroring();
}

std::shared_ptr<EngineLink::SessionSound> MirroringEngineLink::sessionSound()
{
    auto capture = engine_.captureEngine();
    auto processor = engine_.sampleProcessor();
    // Half a pair is no use to Sound, which calls both without a check.
    if (!capture || !processor) {
        return nullptr;
    }
    return std::make_shared<Sound>(std::move(capture), std::move(processor));
}
