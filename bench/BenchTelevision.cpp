/*
 * Stands up one scripted television behind the real renderer and playback task. playMedia() wraps
 * the URL in a test item and adds it to the renderer as a task; the resulting Play action ends in
 * PlayingTV, which answers it and then posts the URL to the caller's onPlay. Renderer state
 * changes come back as notifications and are copied into transportState_. The constructor puts its
 * media model, services, task factory and default wrapper into process-wide slots and the
 * destructor empties them again, so one instance has to be gone before the next is made.
 */
#include "bench/BenchTelevision.h"

#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNPlaybackTask.h"
#include "KRVNDLNA/renderer/KRVNTaskManager.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPService.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererDeviceState.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "tests/KRVNDLNA/renderer/RendererTestDoubles.h"
#include "tests/KRVNDLNA/renderer/TestMediaModel.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <fstream>
#include <iterator>

namespace bench {

namespace {

using namespace std::chrono_literals;

// A television of a plain DLNA family, reached over UPnP.
class DLNADevice : public KRVNRendererDevice {
public:
    KRVNMediaRendererType mrType() const override { return KRVNMediaRendererTypeUPnP; }
};

// The scripted television, which fetches what it was told to play once it has said yes to Play.
class PlayingTV : public tavtest::ScriptedTV {
public:
    explicit PlayingTV(std::function<void(const std::string&)> onPlay) : onPlay_(std::move(onPlay)) {}
    bool Play(const Device& device, const Task& task) override
    {
        // The base class answers first and its result is passed on unchanged. trackURI is read
        // when the posted closure runs, not here, and the closure holds a bare this, so the
        // television has to be alive when the main loop reaches it.
        const bool sent = ScriptedTV::Play(device, task);
        // The answer reaches the task on the main loop; the fetch follows it there.
        platform::MainLoop::main()->post([this] { onPlay_(trackURI); });
        return sent;
    }

private:
    std::function<void(const std::string&)> onPlay_;
};

class ServerServices : public tavtest::RecordingServices {
public:
    // The function is kept and called again at each request, so the server's URL may still be
    // unknown when this object is built.
    explicit ServerServices(std::function<std::string()> url) : url_(std::move(url)) {}
    std::optional<std::string> httpServerURL() const override { return url_(); }

private:
    std::function<std::string()> url_;
};

} // namespace

// The order of the members matters: defaults lives in a file under dir, and upnp is built on
// defaults. Destruction runs backwards, so each one goes before what it was built on.
struct BenchTelevision::Parts {
    tavtest::TempDir dir;
    platform::UserDefaults defaults{dir / "defaults.json"};
    KRVNUPnPServiceWrapper upnp{std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>()), defaults};
    std::shared_ptr<KRVNMediaControllerWrapper> wrapper;
    std::shared_ptr<tavtest::TestMediaModel> model = std::make_shared<tavtest::TestMediaModel>();
    std::shared_ptr<PlayingTV> tv;
    std::shared_ptr<DLNADevice> device = std::make_shared<DLNADevice>();
    std::shared_ptr<KRVNMediaRenderer> renderer;
    std::vector<std::shared_ptr<tavtest::TestItem>> items;
    platform::NotificationCenter::Registration stateWatch;
};

BenchTelevision::BenchTelevision(platform::MainLoop& loop, std::function<std::string()> serverURL,
                                 const std::string& capabilities,
                                 std::function<void(const std::string& url)> onPlay)
    : loop_(loop), parts_(std::make_unique<Parts>())
{
    {
        // A list that cannot be opened gives no bytes, and the empty vector is handed on just the
        // same, without an error here.
        std::ifstream list(capabilities, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
        KRVNRendererCapabilitiesManager::defaultManager().setDevicesListFromData(bytes);
    }
    KRVNRendererMediaModel::install(parts_->model);
    KRVNRendererServices::install(std::make_shared<ServerServices>(std::move(serverURL)));
    KRVNPlaybackTask::registerPlaybackTaskFactory();
    parts_->wrapper = KRVNMediaControllerWrapper::initWithMediaController(nullptr, &parts_->defaults, &parts_->upnp);
    KRVNMediaControllerWrapper::setDefaultWrapper(parts_->wrapper);

    auto& device = *parts_->device;
    device.setFriendlyName("Living room");
    device.setUuid("uuid:bench-television");
    device.setHost("127.0.0.1");
    device.setModelName("AQUOS LC-60");
    // This alias is the one detectedMediaRenderersForAliases() answers to, so the two strings have
    // to stay equal.
    device.setAlias("SharpTV");
    device.setMrType(KRVNMediaRendererTypeUPnP);
    parts_->tv = std::make_shared<PlayingTV>(std::move(onPlay));
    parts_->renderer =
        KRVNMediaRenderer::initWithRendererDevice(parts_->device, parts_->tv, std::make_shared<PLT_DeviceData>());
    parts_->wrapper->addMediaRenderer(parts_->device);
    parts_->renderer->initRenderer(false);
    // The facade copies the renderer's state as it does for a renderer of its own.
    parts_->stateWatch = platform::NotificationCenter::defaultCenter().addObserver(
        KRVNMediaRenderer::kDeviceStateChangedNotification,
        [this, renderer = parts_->renderer.get()](const platform::Notification& notification) {
            // The notification centre is shared, so changes of other renderers are filtered out by
            // comparing addresses. The closure keeps a bare pointer and so does not own the
            // renderer; the destructor therefore drops this registration before it releases the
            // renderer.
            if (notification.object.get() == static_cast<void*>(renderer)) {
                transportState_.setIfChanged(
                    KorvaneTV_DevicesAndMedia::transportStateForRendererCode(renderer->state()->transportState()));
            }
        },
        platform::NotificationCenter::Delivery::MainLoop);
}

BenchTelevision::~BenchTelevision()
{
    // The watch goes first, so that state changes caused by finish() no longer reach
    // transportState_. The shared slots are emptied only after the renderer and the wrapper have
    // been let go.
    parts_->stateWatch.reset();
    parts_->renderer->finish();
    parts_->renderer.reset();
    KRVNMediaControllerWrapper::setDefaultWrapper(nullptr);
    parts_->wrapper.reset();
    KRVNHLSClient::sharedClient().closeAllContexts();
    KRVNTaskManager::setPlaybackTaskFactory(nullptr);
    KRVNRendererServices::install(nullptr);
    KRVNRendererMediaModel::install(nullptr);
}

KorvaneTVDeviceLayer::Device BenchTelevision::device() const
{
    return parts_->device;
}

void BenchTelevision::playMedia(const std::string& url, const Device&, bool)
{
    auto item = std::make_shared<tavtest::TestItem>();
    item->title = "Screen mirroring";
    item->uri = url;
    item->mediaType = 257; // video, live
    // Each call adds one item, and the items stay here until the television itself is destroyed.
    parts_->items.push_back(item);
    parts_->renderer->addPlaybackTask(tavtest::TestMediaModel::item(item), 1, nullptr);
}

void BenchTelevision::stopMediaOnDevice(const Device&)
{
    // The renderer is not told to stop; only the reported state changes, half a second later. The
    // closure uses this, so the object has to live until it has run.
    loop_.postAfter(500ms, [this] { transportState_.set(KRVNDeviceTransportStateStopped); });
}

void BenchTelevision::mirrorStreamDidEnd()
{
    KRVNHLSClient::sharedClient().closeMirrorContexts();
}

std::vector<KorvaneTVDeviceLayer::Device> BenchTelevision::detectedMediaRenderersForAliases(
    const std::vector<std::string>& aliases)
{
    // The device is returned once however many of the aliases match; an empty list or one without
    // a match gives an empty result.
    for (const auto& alias : aliases) {
        if (alias == "SharpTV") {
            return {parts_->device};
        }
    }
    return {};
}

KorvaneTVDeviceLayer::Device BenchTelevision::detectedMediaRendererWithUUID(const std::string& uuid)
{
    return parts_->device->uuid() == uuid ? parts_->device : nullptr;
}

} // namespace bench
