#pragma once

#include "KRVNDLNA/renderer/KRVNMediaRendererTask.h"

// Turns the television's mute state over: reads it, then sets the opposite. A device that
// cannot mute gets nothing.
class KRVNToggleMuteTask final : public KRVNMediaRendererTask {
public:
    using KRVNMediaRendererTask::KRVNMediaRendererTask;

    std::optional<int> taskType() const override { return TaskTypeMute; }
    void start() override;

    void onGetMuteResult(bool mute) override;
    void onSetMuteResult() override;

protected:
    const char* className() const override { return "KRVNToggleMuteTask"; }
};
