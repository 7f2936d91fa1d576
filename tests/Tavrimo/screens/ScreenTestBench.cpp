#include "tests/Tavrimo/screens/ScreenTestBench.h"

#include "Tavrimo/MainScreen/MainScreenController.h"
#include "Tavrimo/MirrorScreen/MirrorScreenController.h"
#include "Tavrimo/TVDetectionHelp/TVDetectionHelp.h"
#include "Tavrimo/WidgetView/WidgetView.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/MirrorScreenModel.h"
#include "Tavrimo/models/MirroringEngineModel.h"
#include "Tavrimo/runtime/PanelNotifications.h"
#include "Tavrimo/screens/ScreenKit.h"
#include "platform/AppDelegate.h"
#include "platform/ThreadPriority.h"
#include "platform/UserDefaults.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJSEngine>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

namespace screentest {

namespace {

ScreenTestBench* installed = nullptr;
int mainNiceValue = 0;

} // namespace

// --- Recorders ---

void RecordingUrlOpener::openURL(const std::string& url)
{
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
}

std::vector<std::string> RecordingUrlOpener::opened() const
{
    std::lock_guard lock(mutex_);
    return opened_;
}

void RecordingUrlOpener::clear()
{
    std::lock_guard lock(mutex_);
    opened_.clear();
}

void RecordingAudioDrivers::record(const char* name)
{
    std::lock_guard lock(mutex_);
    calls_.push_back({name, std::this_thread::get_id(), platform::ThreadPriority::currentNiceValue()});
}

std::vector<RecordingAudioDrivers::Call> RecordingAudioDrivers::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

void RecordingAudioDrivers::clear()
{
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// --- The bench ---

ScreenTestBench::ScreenTestBench()
{
    platform::MainLoop::setMain(&loop);
    mainNiceValue = platform::ThreadPriority::currentNiceValue();
    manager = std::make_unique<DMRManager>(DMRManager::Environment{&layer, &sessionControl, nullptr, [] { return false; }});
    deviceManagerModel = std::make_unique<DeviceManagerModel>(DeviceManagerModel::Environment{&loop, manager.get(), &layer});
    MirroringEngineModel::Environment engineEnvironment;
    engineEnvironment.mainLoop = &loop;
    engineEnvironment.engine = &engine;
    engineEnvironment.deviceManager = manager.get();
    engineEnvironment.audioDrivers = &audioDrivers;
    displays = {platform::DisplayInfo{1}};
    engineEnvironment.displays = [this] { return displays; };
    engineEnvironment.windows = [this] { return windows; };
    mirroringEngineModel = std::make_unique<MirroringEngineModel>(std::move(engineEnvironment));
    mirrorScreenModel = std::make_unique<MirrorScreenModel>(
        MirrorScreenModel::Environment{&loop, &layer, manager.get(), &engine, &center});

    closeObservation_ = center.addObserver(PanelNotifications::kCloseWidget,
                                           [this](const platform::Notification&) { ++closeRequests_; });
    UrlOpener::setShared(&urlOpener);
    AppDelegateProtocol::setCurrent(&appDelegate);
    ScreenKit::setModels({deviceManagerModel.get(), mirroringEngineModel.get(), mirrorScreenModel.get(), nullptr});
    WidgetView::setEnvironment({[this] { return static_cast<MirroringSessionControl*>(&sessionControl); },
                                [this] { return static_cast<KorvaneTVDeviceLayer*>(&layer); }, &audioDrivers, &center});
    MirrorScreenController::Environment mirrorEnvironment;
    mirrorEnvironment.mainLoop = &loop;
    mirrorEnvironment.engineModel = mirroringEngineModel.get();
    mirrorEnvironment.deviceModel = deviceManagerModel.get();
    mirrorEnvironment.deviceManager = manager.get();
    mirrorEnvironment.session = &session;
    mirrorEnvironment.permission = &permission;
    mirrorEnvironment.startMirroring = [this](const MirrorScreenController::Device& device) {
        starts << QString::fromStdString(device->friendlyName().value_or(""));
    };
    mirrorEnvironment.log = [this](const std::string& line) { mirrorLog << QString::fromStdString(line); };
    MirrorScreenController::setEnvironment(std::move(mirrorEnvironment));
    MainScreenController::Environment mainEnvironment;
    mainEnvironment.mainLoop = &loop;
    mainEnvironment.deviceManager = manager.get();
    mainEnvironment.engine = [this] { return static_cast<MirroringSessionControl*>(&sessionControl); };
    mainEnvironment.notificationCenter = &center;
    mainEnvironment.userDefaults = &platform::UserDefaults::standardUserDefaults();
    mainEnvironment.reloadDevices = [this] { ++reloads_; };
    mainEnvironment.checkForBulletin = [this](ScreenBinding*) { ++bulletinChecks_; };
    mainEnvironment.log = [this](const std::string& line) { mainScreenLog_ << QString::fromStdString(line); };
    MainScreenController::setEnvironment(std::move(mainEnvironment));
    TVDetectionHelp::setEnvironment(TVDetectionHelp::Environment{
        [this] { ++reloads_; }, [this](const std::string& line) { mainScreenLog_ << QString::fromStdString(line); }});
    installed = this;
}

ScreenTestBench::~ScreenTestBench()
{
    installed = nullptr;
    for (const auto& tv : pairingTVs) {
        tv->forgetHeld();
    }
    closeObservation_.reset();
    WidgetView::setEnvironment({});
    MirrorScreenController::setEnvironment(std::nullopt);
    MainScreenController::setEnvironment(std::nullopt);
    TVDetectionHelp::setEnvironment(std::nullopt);
    ScreenKit::setModels({});
    AppDelegateProtocol::setCurrent(nullptr);
    UrlOpener::setShared(nullptr);
    mirrorScreenModel.reset();
    mirroringEngineModel.reset();
    deviceManagerModel.reset();
    manager.reset();
    platform::MainLoop::setMain(nullptr);
}

ScreenTestBench* ScreenTestBench::current() { return installed; }

void ScreenTestBench::registerTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        WidgetView::registerTypes();
        qmlRegisterSingletonType<ScreenTestBench>("Tavrimo.Test", 1, 0, "TestBench", [](QQmlEngine*, QJSEngine*) {
            QJSEngine::setObjectOwnership(installed, QJSEngine::CppOwnership);
            return static_cast<QObject*>(installed);
        });
        qmlRegisterType(QUrl(QStringLiteral("qrc:/tests/Tavrimo/screens/PanelStage.qml")), "Tavrimo.Test", 1, 0,
                        "PanelStage");
    });
}

QStringList ScreenTestBench::openedUrls() const
{
    QStringList urls;
    for (const auto& url : urlOpener.opened()) {
        urls << QString::fromStdString(url);
    }
    return urls;
}

QString ScreenTestBench::facebookPageLink() const
{
    return QString::fromStdString(platform::AppDelegate::applicationFacebookPageLink().value_or(std::string()));
}

void ScreenTestBench::reset()
{
    setEngineState(MirroringEngineStateIdle);
    layer.transportState().set(3);
    detectTVs({});
    urlOpener.clear();
    audioDrivers.clear();
    appDelegate.updater = true;
    appDelegate.updateChecks = 0;
    appDelegate.quits = 0;
    closeRequests_ = 0;
    session.calls.clear();
    permission.readable = true;
    audioDrivers.installed = true;
    manager->setCurrentDevice(nullptr);
    sessionControl.stops = 0;
    sessionControl.completion = nullptr;
    reloads_ = 0;
    bulletinChecks_ = 0;
    mainScreenLog_.clear();
    appDelegate.updateAvailable = false;
    deviceManagerModel->setShowInvalidPinAlert(false);
    platform::UserDefaults::standardUserDefaults().removeObjectForKey(MainScreenController::kActionModeKey);
    starts.clear();
    mirrorLog.clear();
    for (const auto& tv : pairingTVs) {
        tv->forgetHeld();
    }
    pairingTVs.clear();
    deviceManagerModel->stopObservingConnectionPermission();
    deviceManagerModel->setShowSamsungTransitioningAlert(false);
    setSources({QVariantList{1, QString()}}, {});
}

void ScreenTestBench::setSources(const QVariantList& displayPairs, const QVariantList& windowTriples)
{
    displays.clear();
    for (const QVariant& pair : displayPairs) {
        const QVariantList fields = pair.toList();
        if (fields.size() == 2) {
            platform::DisplayInfo display;
            display.displayID = fields[0].toUInt();
            display.productName = fields[1].toString().toStdString();
            displays.push_back(display);
        }
    }
    windows.clear();
    for (const QVariant& triple : windowTriples) {
        const QVariantList fields = triple.toList();
        if (fields.size() == 3 || fields.size() == 4) {
            platform::WindowInfo window;
            window.windowID = fields[0].toUInt();
            window.ownerName = fields[1].toString().toStdString();
            window.name = fields[2].toString().toStdString();
            if (fields.size() == 4) {
                // A 32 × 32 icon of that colour with a white square in its middle.
                const QColor colour(fields[3].toString());
                platform::WindowIcon icon{32, 32, std::vector<uint32_t>(32 * 32, colour.rgba())};
                for (int y = 12; y < 20; ++y) {
                    std::fill_n(icon.argb.begin() + y * 32 + 12, 8, 0xffffffffu);
                }
                window.icon = std::move(icon);
            }
            window.processID = 100 + static_cast<uint32_t>(windows.size());
            window.width = window.height = 400;
            windows.push_back(window);
        }
    }
    mirroringEngineModel->refreshDisplays();
    mirroringEngineModel->refreshWindows();
}

QStringList ScreenTestBench::sessionCalls() const
{
    QStringList calls;
    for (const auto& call : session.calls) {
        calls << QString::fromStdString(call);
    }
    return calls;
}

QStringList ScreenTestBench::mirroringStarts() const { return starts; }

void ScreenTestBench::offerPairingTV(const QString& name)
{
    auto tv = mirrorscreentest::scriptedTV(name.toStdString(), "LGTVNative");
    tv->connecting = true;
    tv->receiverExists = true;
    pairingTVs.push_back(tv);
    layer.devices.push_back(tv);
    layer.deviceCount().set(static_cast<int32_t>(layer.devices.size()));
    manager->setCurrentDevice(tv);
}

QStringList ScreenTestBench::sentPins() const
{
    QStringList pins;
    for (const auto& tv : pairingTVs) {
        for (const auto& pin : tv->pins) {
            pins << QString::fromStdString(pin);
        }
    }
    return pins;
}

bool ScreenTestBench::observesConnectionPermission() const { return deviceManagerModel->observedDevice() != nullptr; }

void ScreenTestBench::setEngineState(int state)
{
    session.state = static_cast<MirroringEngineState>(state);
    engine.state.set(session.state);
}

void ScreenTestBench::setTransportState(int state) { layer.transportState().set(state); }

void ScreenTestBench::detectTVs(const QVariantList& nameAndAliasPairs)
{
    std::vector<modeltest::Device> devices;
    for (const QVariant& pair : nameAndAliasPairs) {
        const QStringList fields = pair.toStringList();
        if (fields.size() != 2) {
            continue;
        }
        const std::string name = fields[0].toStdString();
        const std::string alias = fields[1].toStdString();
        // A TV detected again is the same TV.
        const auto known = std::find_if(layer.devices.begin(), layer.devices.end(), [&](const modeltest::Device& device) {
            return device->friendlyName() == name && device->alias() == alias;
        });
        devices.push_back(known != layer.devices.end() ? *known : modeltest::tv(name, alias));
    }
    layer.devices = std::move(devices);
    layer.deviceCount().set(static_cast<int32_t>(layer.devices.size()));
}

void ScreenTestBench::chooseTV(const QString& name)
{
    modeltest::Device chosen;
    for (const auto& device : layer.devices) {
        if (device->friendlyName() == name.toStdString()) {
            chosen = device;
        }
    }
    manager->setCurrentDevice(chosen);
}

QStringList ScreenTestBench::driverListCalls() const
{
    QStringList names;
    for (const auto& call : audioDrivers.calls()) {
        names << QString::fromStdString(call.name);
    }
    return names;
}

bool ScreenTestBench::driverListRanInTheBackground() const
{
    const auto calls = audioDrivers.calls();
    for (const auto& call : calls) {
        if (call.thread == mainThread_ || call.niceValue <= mainNiceValue) {
            return false;
        }
    }
    return !calls.empty();
}

bool ScreenTestBench::saveScreenshot(QQuickItem* item, const QString& name) const
{
    const QString directory = qEnvironmentVariable("TAV_SCREENSHOT_DIR");
    if (directory.isEmpty()) {
        return true;
    }
    if (!item || !item->window()) {
        qWarning("saveScreenshot(%s): the item is in no window", qPrintable(name));
        return false;
    }
    const QImage window = item->window()->grabWindow();
    const QRect area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
    const QImage shot = window.copy(area);
    const QString path = QDir(directory).filePath(name + QStringLiteral(".png"));
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!shot.save(path, "PNG")) {
        qWarning("saveScreenshot: cannot write %s", qPrintable(path));
        return false;
    }
    return true;
}

void ScreenTestBench::postFromWorker(const QString& name, const QString& userInfoJson)
{
    platform::Notification notification{name.toStdString(), nullptr, nlohmann::json()};
    if (!userInfoJson.isEmpty()) {
        notification.userInfo = nlohmann::json::parse(userInfoJson.toStdString());
    }
    std::thread worker([this, notification] { center.post(notification); });
    worker.join();
}

void ScreenTestBench::completeStop()
{
    if (auto completion = std::exchange(sessionControl.completion, nullptr)) {
        completion();
    }
}

QString ScreenTestBench::currentTVName() const
{
    const auto device = manager->currentDevice();
    return device ? QString::fromStdString(device->friendlyName().value_or("")) : QString();
}

void ScreenTestBench::setUpdateAvailable(bool available)
{
    appDelegate.updateAvailable = available;
    Q_EMIT appDelegate.isUpdateAvailableChanged(available);
}

void ScreenTestBench::detectTVsWithProductCap(const QVariantList& triples)
{
    std::vector<modeltest::Device> devices;
    for (const QVariant& triple : triples) {
        const QStringList fields = triple.toStringList();
        if (fields.size() == 3) {
            devices.push_back(modeltest::tv(fields[0].toStdString(), fields[1].toStdString(), 1, std::nullopt,
                                            fields[2].toStdString()));
        }
    }
    layer.devices = std::move(devices);
    layer.deviceCount().set(static_cast<int32_t>(layer.devices.size()));
}

} // namespace screentest
