#pragma once

#include "KRVNDLNA/renderer/KRVNMediaRendererTask.h"
#include <mutex>
#include <string>

// One polling round, reused for every round: reads the television's transport state
// (GetTransportInfo) and position (GetPositionInfo) into the renderer's device state inside
// one update bracket, then lets the renderer follow the new state on the main loop. A round
// that finds the task invalid drops what it read. The round never reports its actions
// sent; a slow answer is waited for (the UPnP runtime's own time-out ends it).
class KRVNPollingTask final : public KRVNMediaRendererTask {
public:
    using KRVNMediaRendererTask::KRVNMediaRendererTask;

    std::optional<int> taskType() const override { return TaskTypeUpdate; }
    void start() override;

    void onGetTransportInfoResult(const std::string& state, const std::string& status, int64_t playbackSpeed) override;
    void onGetPositionInfoResult(uint32_t track, const std::string& trackURI, const std::string& trackMetadata,
                                 double trackDuration, double trackPosition) override;
    void onGetMediaInfoResultCurrentURI(const std::string& currentURI, const std::string& currentMetadata) override;
    void handleError(int code, const std::string& description) override;
    void handleActionResponseError(int code, const std::string& description) override;
    void handleTimeout() override;
    void handleTaskInvalid() override;
    // Does nothing: a slow poll neither re-inspects the television nor reports.
    void actionResponseTimeout() override;

    std::string mediaInfoURI() const;
    void setMediaInfoURI(std::string value);
    std::string mediaInfoMetadata() const;
    void setMediaInfoMetadata(std::string value);

protected:
    const char* className() const override { return "KRVNPollingTask"; }

private:
    // Ends the round on the main loop: the renderer follows the state, then the manager hears.
    void notifyUpdateEnd();
    // Drops the half-read state of the round.
    void abortRound();

    mutable std::mutex fieldsMutex_;
    std::string mediaInfoURI_;
    std::string mediaInfoMetadata_;
};
