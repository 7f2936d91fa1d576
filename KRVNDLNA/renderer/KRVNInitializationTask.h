#pragma once

#include "KRVNDLNA/renderer/KRVNMediaRendererTask.h"

// Reads the television's volume and mute state when a polled renderer is started, each
// only when the device can report it, then announces the rendering control.
class KRVNInitializationTask final : public KRVNMediaRendererTask {
public:
    using KRVNMediaRendererTask::KRVNMediaRendererTask;

    std::optional<int> taskType() const override { return TaskTypeInit; }
    void start() override;

    void onGetVolumeResult(float volume) override;
    void onGetMuteResult(bool mute) override;

protected:
    const char* className() const override { return "KRVNInitializationTask"; }

private:
    void muteStep();
    void finishTask();
};
