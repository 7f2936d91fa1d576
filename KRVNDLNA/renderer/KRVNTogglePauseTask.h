#pragma once

#include "KRVNDLNA/renderer/KRVNMediaRendererTask.h"

// Pauses a playing television, or resumes it in any other state (as the last poll saw it).
class KRVNTogglePauseTask final : public KRVNMediaRendererTask {
public:
    using KRVNMediaRendererTask::KRVNMediaRendererTask;

    std::optional<int> taskType() const override { return TaskTypePause; }
    void start() override;

    void onPlayResult() override;
    void onPauseResult() override;

protected:
    const char* className() const override { return "KRVNTogglePauseTask"; }
};
