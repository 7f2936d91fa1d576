#pragma once

#include "KRVNDLNA/facade/KorvaneTVDeviceLayer.h"
#include "platform/MainLoop.h"

#include <functional>
#include <optional>
#include <memory>
#include <string>

namespace bench {

// The device layer as the engine sees it with one DLNA television of a plain family
// ("SharpTV"): a play request reaches the renderer's real playback task, which opens the
// stream context and sends SetAVTransportURI with DIDL-Lite and Play; behind the renderer's
// action road stands a scripted television that answers them and then calls `onPlay` with
// the URL it was given, so that the caller reads the stream as that television would.
// Asked to stop, it reports Stopped half a second later. Everything runs on `loop` (the
// process's main loop), which must outlive it; one per process at a time.
class BenchTelevision final : public KorvaneTVDeviceLayer {
public:
    // serverURL answers the local HTTP server's URL ("http://127.0.0.1:PORT") when the
    // playback task asks; capabilities: the capabilities list file the families come from.
    // Made and destroyed on the loop's thread.
    BenchTelevision(platform::MainLoop& loop, std::function<std::string()> serverURL, const std::string& capabilities,
                    std::function<void(const std::string& url)> onPlay);
    ~BenchTelevision() override;
    BenchTelevision(const BenchTelevision&) = delete;
    BenchTelevision& operator=(const BenchTelevision&) = delete;

    Device device() const;

    void startWithDelegate(KorvaneTVDelegate*, std::shared_ptr<FeatureProtocol>) override {}
    void setExtension(bool) override {}
    platform::Observable<KRVNDeviceTransportState>& transportState() override { return transportState_; }
    platform::Observable<double>& trackPosition() override { return trackPosition_; }
    platform::Observable<double>& duration() override { return duration_; }
    platform::Observable<int32_t>& qualityTier() override { return qualityTier_; }
    platform::Observable<int32_t>& deviceCount() override { return deviceCount_; }
    void playMedia(const std::string& url, const Device& onDevice, bool fromExtension) override;
    void stopMediaOnDevice(const Device& device) override;
    void mirrorStreamDidEnd() override;
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override;
    Device detectedMediaRendererWithUUID(const std::string& uuid) override;
    bool doesSupportCMAF(const Device&) override { return false; }
    bool isRokuWithLimitedAccess(const Device&) override { return false; }
    void installRokuPlayerOnDevice(const Device&) override {}

private:
    struct Parts;

    platform::MainLoop& loop_;
    std::unique_ptr<Parts> parts_;
    platform::Observable<KRVNDeviceTransportState> transportState_{KRVNDeviceTransportStateStopped};
    platform::Observable<double> trackPosition_{0};
    platform::Observable<double> duration_{0};
    platform::Observable<int32_t> qualityTier_{4};
    platform::Observable<int32_t> deviceCount_{1};
};

} // namespace bench
