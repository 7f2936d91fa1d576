#pragma once

#include "KRVNDLNA/renderer/KRVNMediaRendererTask.h"
#include <atomic>

// Sets the television's volume (0 to 1) when the device can control it, then reads the
// mute state back.
class KRVNChangeVolumeTask final : public KRVNMediaRendererTask {
public:
    using KRVNMediaRendererTask::KRVNMediaRendererTask;

    // The workaround of families whose mute state must read off after a volume change.
    static constexpr const char* kForceMuteOffWorkaround = "MuteOffAfterVolumeChange";

    std::optional<int> taskType() const override { return TaskTypeVolume; }
    void start() override;

    void onSetVolumeResult() override;
    void onGetMuteResult(bool mute) override;

    float targetVolume() const { return targetVolume_.load(); }
    void setTargetVolume(float value) { targetVolume_.store(value); }

protected:
    const char* className() const override { return "KRVNChangeVolumeTask"; }

private:
    std::atomic<float> targetVolume_{0};
};
