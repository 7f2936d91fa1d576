#pragma once

#include "KRVNDLNA/facade/KorvaneTVDeviceLayer.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "platform/MainLoop.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace enginetest {

using namespace std::chrono_literals;
using Device = std::shared_ptr<KRVNPlayerPresentation>;

// The device layer as it looks with one Fire TV on the network, for whole sessions served
// by the real local HTTP server: asked to play, it registers the stream context in the
// server's registry (as the renderer's playback task does) and reports Transitioning, then
// Playing; asked to stop, it reports Stopped half a second later.
class FireTVDeviceLayer : public KorvaneTVDeviceLayer {
public:
    // resetForEachConnection: every connection reads the session's stream from its start,
    // the way a TV that probes the stream and then reconnects to play it needs it; without
    // it a connection joins the running stream, as the playback task sets it up for a Fire TV.
    FireTVDeviceLayer(KRVNHLSClient& registry, platform::MainLoop& loop, bool resetForEachConnection = true)
        : registry_(registry), loop_(loop), resetForEachConnection_(resetForEachConnection)
    {
        device_->setFriendlyName("Fire TV Stick");
        device_->setAlias("FireTV");
        device_->setUuid("uuid:fire-tv-stick");
        device_->setHost("127.0.0.1");
    }

    void startWithDelegate(KorvaneTVDelegate*, std::shared_ptr<FeatureProtocol>) override {}
    void setExtension(bool) override {}
    platform::Observable<int32_t>& transportState() override { return transportState_; }
    platform::Observable<double>& trackPosition() override { return trackPosition_; }
    platform::Observable<double>& duration() override { return duration_; }
    platform::Observable<int32_t>& qualityTier() override { return qualityTier_; }
    platform::Observable<int32_t>& deviceCount() override { return deviceCount_; }

    void playMedia(const std::string& url, const Device& onDevice, bool) override
    {
        auto context = registry_.createContextWithPlaylistURL(url, nullptr);
        context->setShouldResetForEachConnection(resetForEachConnection_);
        {
            std::lock_guard lock(mutex_);
            playedURL_ = url;
            playedOn_ = onDevice;
            contextID_ = context->contextID();
        }
        loop_.post([this] {
            transportState_.set(4);
            transportState_.set(1);
        });
    }
    void stopMediaOnDevice(const Device&) override
    {
        loop_.postAfter(500ms, [this] { transportState_.set(3); });
    }
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override
    {
        for (const auto& alias : aliases) {
            if (alias == "FireTV") {
                return {device_};
            }
        }
        return {};
    }
    bool doesSupportCMAF(const Device&) override { return false; }
    bool isRokuWithLimitedAccess(const Device&) override { return false; }
    void installRokuPlayerOnDevice(const Device&) override {}

    Device device() const { return device_; }
    std::string contextID() const
    {
        std::lock_guard lock(mutex_);
        return contextID_;
    }
    std::string playedURL() const
    {
        std::lock_guard lock(mutex_);
        return playedURL_;
    }

private:
    KRVNHLSClient& registry_;
    platform::MainLoop& loop_;
    const bool resetForEachConnection_;
    Device device_ = std::make_shared<KRVNRendererDevice>();
    mutable std::mutex mutex_;
    std::string playedURL_;
    Device playedOn_;
    std::string contextID_;
    platform::Observable<int32_t> transportState_{3};
    platform::Observable<double> trackPosition_{0};
    platform::Observable<double> duration_{0};
    platform::Observable<int32_t> qualityTier_{4};
    platform::Observable<int32_t> deviceCount_{1};
};

// The device layer as it looks with one Cast device on the network: asked to play, it
// records the URL (the receiver then pulls "/spiegel" from the real local HTTP server) and
// reports Transitioning, then Playing; asked to stop, it reports Stopped half a second later.
class CastDeviceLayer : public KorvaneTVDeviceLayer {
public:
    explicit CastDeviceLayer(platform::MainLoop& loop) : loop_(loop)
    {
        device_->setFriendlyName("Living room Cast");
        device_->setAlias("CAST");
        device_->setUuid("uuid:living-room-cast");
        device_->setHost("127.0.0.1");
    }

    void startWithDelegate(KorvaneTVDelegate*, std::shared_ptr<FeatureProtocol>) override {}
    void setExtension(bool) override {}
    platform::Observable<int32_t>& transportState() override { return transportState_; }
    platform::Observable<double>& trackPosition() override { return trackPosition_; }
    platform::Observable<double>& duration() override { return duration_; }
    platform::Observable<int32_t>& qualityTier() override { return qualityTier_; }
    platform::Observable<int32_t>& deviceCount() override { return deviceCount_; }

    void playMedia(const std::string& url, const Device&, bool) override
    {
        {
            std::lock_guard lock(mutex_);
            playedURL_ = url;
        }
        loop_.post([this] {
            transportState_.set(4);
            transportState_.set(1);
        });
    }
    void stopMediaOnDevice(const Device&) override
    {
        loop_.postAfter(500ms, [this] { transportState_.set(3); });
    }
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override
    {
        for (const auto& alias : aliases) {
            if (alias == "CAST") {
                return {device_};
            }
        }
        return {};
    }
    bool doesSupportCMAF(const Device& device) override { return device == device_; }
    bool isRokuWithLimitedAccess(const Device&) override { return false; }
    void installRokuPlayerOnDevice(const Device&) override {}

    Device device() const { return device_; }
    std::string playedURL() const
    {
        std::lock_guard lock(mutex_);
        return playedURL_;
    }

private:
    platform::MainLoop& loop_;
    Device device_ = std::make_shared<KRVNRendererDevice>();
    mutable std::mutex mutex_;
    std::string playedURL_;
    platform::Observable<int32_t> transportState_{3};
    platform::Observable<double> trackPosition_{0};
    platform::Observable<double> duration_{0};
    platform::Observable<int32_t> qualityTier_{4};
    platform::Observable<int32_t> deviceCount_{1};
};

} // namespace enginetest
