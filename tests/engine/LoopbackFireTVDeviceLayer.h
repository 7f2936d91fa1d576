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

// What the loopback device layers below share: one television on the network, found under
// one alias; asked to play, it records the URL and reports Transitioning, then Playing;
// asked to stop, it reports Stopped half a second later.
class OneTelevisionDeviceLayer : public KorvaneTVDeviceLayer {
public:
    OneTelevisionDeviceLayer(platform::MainLoop& loop, const char* name, const char* alias, const char* uuid)
        : loop_(loop), alias_(alias)
    {
        device_->setFriendlyName(name);
        device_->setAlias(alias);
        device_->setUuid(uuid);
        device_->setHost("127.0.0.1");
    }

    void startWithDelegate(KorvaneTVDelegate*, std::shared_ptr<FeatureProtocol>) override {}
    void setExtension(bool) override {}
    platform::Observable<KRVNDeviceTransportState>& transportState() override { return transportState_; }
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
            transportState_.set(KRVNDeviceTransportStateTransitioning);
            transportState_.set(KRVNDeviceTransportStatePlaying);
        });
    }
    void stopMediaOnDevice(const Device&) override
    {
        loop_.postAfter(500ms, [this] { transportState_.set(KRVNDeviceTransportStateStopped); });
    }
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override
    {
        for (const auto& alias : aliases) {
            if (alias == alias_) {
                return {device_};
            }
        }
        return {};
    }
    Device detectedMediaRendererWithUUID(const std::string& uuid) override
    {
        return device_->uuid() == uuid ? device_ : nullptr;
    }
    bool isRokuWithLimitedAccess(const Device&) override { return false; }
    void installRokuPlayerOnDevice(const Device&) override {}

    Device device() const { return device_; }
    std::string playedURL() const
    {
        std::lock_guard lock(mutex_);
        return playedURL_;
    }

protected:
    platform::MainLoop& loop_;
    const std::string alias_;
    Device device_ = std::make_shared<KRVNRendererDevice>();
    mutable std::mutex mutex_;
    std::string playedURL_;
    platform::Observable<KRVNDeviceTransportState> transportState_{KRVNDeviceTransportStateStopped};
    platform::Observable<double> trackPosition_{0};
    platform::Observable<double> duration_{0};
    platform::Observable<int32_t> qualityTier_{4};
    platform::Observable<int32_t> deviceCount_{1};
};

// The device layer as it looks with one Fire TV on the network, for whole sessions served
// by the real local HTTP server: asked to play, it also registers the stream context in the
// server's registry (as the renderer's playback task does).
class FireTVDeviceLayer : public OneTelevisionDeviceLayer {
public:
    // resetForEachConnection: every connection reads the session's stream from its start,
    // the way a TV that probes the stream and then reconnects to play it needs it; without
    // it a connection joins the running stream, as the playback task sets it up for a Fire TV.
    FireTVDeviceLayer(KRVNHLSClient& registry, platform::MainLoop& loop, bool resetForEachConnection = true)
        : OneTelevisionDeviceLayer(loop, "Fire TV Stick", "FireTV", "uuid:fire-tv-stick"),
          registry_(registry),
          resetForEachConnection_(resetForEachConnection)
    {
    }

    void playMedia(const std::string& url, const Device& onDevice, bool withOptions) override
    {
        auto context = registry_.createContextWithPlaylistURL(url, nullptr);
        context->setShouldResetForEachConnection(resetForEachConnection_);
        {
            std::lock_guard lock(mutex_);
            contextID_ = context->contextID();
        }
        OneTelevisionDeviceLayer::playMedia(url, onDevice, withOptions);
    }
    // As the renderer's session: the stream's end closes the context it registered.
    void mirrorStreamDidEnd() override { registry_.closeMirrorContexts(); }
    bool doesSupportCMAF(const Device&) override { return false; }

    std::string contextID() const
    {
        std::lock_guard lock(mutex_);
        return contextID_;
    }

private:
    KRVNHLSClient& registry_;
    const bool resetForEachConnection_;
    std::string contextID_;
};

// The device layer as it looks with one Cast device on the network: the receiver pulls
// "/spiegel" from the real local HTTP server.
class CastDeviceLayer : public OneTelevisionDeviceLayer {
public:
    explicit CastDeviceLayer(platform::MainLoop& loop)
        : OneTelevisionDeviceLayer(loop, "Living room Cast", "CAST", "uuid:living-room-cast")
    {
    }

    // The framed stream is read without a stream context: nothing to close.
    void mirrorStreamDidEnd() override {}
    bool doesSupportCMAF(const Device& device) override { return device == device_; }
};

} // namespace enginetest
