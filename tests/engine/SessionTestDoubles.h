#pragma once

// Stand-ins for what surrounds a mirroring session in unit tests on virtual time: the
// device layer's facade and a capture engine whose start answers what the test says.

#include "KRVNDLNA/facade/KorvaneTVDeviceLayer.h"
#include "engine/CaptureEngine.h"
#include "platform/VirtualMainLoop.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace enginetest {

using Device = std::shared_ptr<KRVNPlayerPresentation>;

// The facade as the engine sees it: it records play and stop requests and, when told to,
// reports Stopped a while after a stop request, as a TV does.
class FakeDeviceLayer : public KorvaneTVDeviceLayer {
public:
    explicit FakeDeviceLayer(platform::VirtualMainLoop& loop) : loop_(loop) {}

    void startWithDelegate(KorvaneTVDelegate*, std::shared_ptr<FeatureProtocol>) override {}
    void setExtension(bool) override {}
    platform::Observable<KRVNDeviceTransportState>& transportState() override { return transportState_; }
    platform::Observable<double>& trackPosition() override { return trackPosition_; }
    platform::Observable<double>& duration() override { return duration_; }
    platform::Observable<int32_t>& qualityTier() override { return qualityTier_; }
    platform::Observable<int32_t>& deviceCount() override { return deviceCount_; }
    void playMedia(const std::string& url, const Device& onDevice, bool fromExtension) override
    {
        plays.push_back({url, onDevice, fromExtension});
    }
    void stopMediaOnDevice(const Device& device) override
    {
        stops.push_back(device);
        if (stopReportDelay) {
            loop_.postAfter(*stopReportDelay, [this] { transportState_.set(KRVNDeviceTransportStateStopped); });
        }
    }
    void mirrorStreamDidEnd() override { streamEnds.push_back(plays.size()); }
    // The detected devices of the listed aliases, in the order they were added.
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override
    {
        std::vector<Device> found;
        for (const Device& device : devices) {
            for (const std::string& alias : aliases) {
                if (device->alias() == alias) {
                    found.push_back(device);
                    break;
                }
            }
        }
        return found;
    }
    Device detectedMediaRendererWithUUID(const std::string& uuid) override
    {
        for (const Device& device : devices) {
            if (device->uuid() == uuid) {
                return device;
            }
        }
        return nullptr;
    }
    bool doesSupportCMAF(const Device& device) override { return device->alias() == "OONCMAFLG"; }
    bool isRokuWithLimitedAccess(const Device& device) override
    {
        for (const Device& limited : limitedAccessRokus) {
            if (limited == device) {
                return true;
            }
        }
        return false;
    }
    void installRokuPlayerOnDevice(const Device&) override {}

    struct Play {
        std::string url;
        Device device;
        bool fromExtension;
    };
    std::vector<Play> plays;
    std::vector<Device> stops;
    // Each time the engine said that the session's stream had ended: how many plays had
    // been requested by then.
    std::vector<size_t> streamEnds;
    // What the device layer has detected; announce changes through deviceCount().
    std::vector<Device> devices;
    // The Roku players that cannot reach this computer over the network.
    std::vector<Device> limitedAccessRokus;
    // When set, the TV reports Stopped this long after each stop request.
    std::optional<std::chrono::nanoseconds> stopReportDelay;

private:
    platform::VirtualMainLoop& loop_;
    platform::Observable<KRVNDeviceTransportState> transportState_{KRVNDeviceTransportStateStopped};
    platform::Observable<double> trackPosition_{0};
    platform::Observable<double> duration_{0};
    platform::Observable<int32_t> qualityTier_{4};
    platform::Observable<int32_t> deviceCount_{0};
};

// A capture engine whose start answers what the test says, and which notes when it stops.
class ScriptedCapture : public CaptureEngine {
public:
    ScriptedCapture(CaptureEngineSession& session, StartResult result, platform::VirtualMainLoop& loop)
        : CaptureEngine(session), result_(result), loop_(loop)
    {
    }
    StartResult startCapture() override { return result_; }
    void stopCapture() override
    {
        if (!stoppedAt) {
            stoppedAt = loop_.clock().nowNanos();
        }
    }
    std::optional<uint64_t> stoppedAt;

private:
    StartResult result_;
    platform::VirtualMainLoop& loop_;
};

} // namespace enginetest
