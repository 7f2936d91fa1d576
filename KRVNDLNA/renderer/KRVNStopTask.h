#pragma once

#include "KRVNDLNA/renderer/KRVNMediaRendererTask.h"

// Stops the television through its own driver (Cast, Roku, LG, Samsung, relay) or the UPnP
// Stop action. It never reports its actions sent, so no polling round follows it by itself.
class KRVNStopTask final : public KRVNMediaRendererTask {
public:
    using KRVNMediaRendererTask::KRVNMediaRendererTask;

    std::optional<int> taskType() const override { return TaskTypeStop; }
    void start() override;

    void onStopResult() override;
    // The end of a stop through the LG driver.
    void onStopResultLGNative();

protected:
    const char* className() const override { return "KRVNStopTask"; }
};
