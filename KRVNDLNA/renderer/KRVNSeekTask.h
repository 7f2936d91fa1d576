/*
 * Holds the target of a seek request, which the task manager sets before queuing the task.
 */
#pragma once

#include "KRVNDLNA/renderer/KRVNMediaRendererTask.h"
#include <atomic>

// Seeks the television to a position (seconds).
class KRVNSeekTask final : public KRVNMediaRendererTask {
public:
    using KRVNMediaRendererTask::KRVNMediaRendererTask;

    std::optional<int> taskType() const override { return TaskTypeSeek; }
    void start() override;

    void onSeekResult() override;

    double seekPosition() const { return seekPosition_.load(); }
    void setSeekPosition(double seconds) { seekPosition_.store(seconds); }

protected:
    const char* className() const override { return "KRVNSeekTask"; }

private:
    // Atomic, so setting and reading may happen on different threads; unset, it means position 0.
    std::atomic<double> seekPosition_{0};
};
