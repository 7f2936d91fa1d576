#include "tests/Tavrimo/screens/ScreenTestBench.h"

#include "Tavrimo/Support/SupportController.h"
#include "Tavrimo/WidgetView/WidgetView.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/MirrorScreenModel.h"
#include "Tavrimo/models/MirroringEngineModel.h"
#include "Tavrimo/runtime/PanelNotifications.h"
#include "Tavrimo/screens/ScreenKit.h"
#include "platform/AppDelegate.h"
#include "platform/ThreadPriority.h"

#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QJSEngine>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QSharedPointer>
#include <QTimer>

#include <mutex>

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
    engineEnvironment.displays = [] {
        platform::DisplayInfo display;
        display.displayID = 1;
        return std::vector<platform::DisplayInfo>{display};
    };
    engineEnvironment.windows = [] { return std::vector<platform::WindowInfo>{}; };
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
    reset();
    installed = this;
}

ScreenTestBench::~ScreenTestBench()
{
    installed = nullptr;
    closeObservation_.reset();
    WidgetView::setEnvironment({});
    ScreenKit::setModels({});
    AppDelegateProtocol::setCurrent(nullptr);
    UrlOpener::setShared(nullptr);
    SupportController::setSender(nullptr);
    SupportController::setProfileSource(nullptr);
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
    engine.state.set(MirroringEngineStateIdle);
    layer.transportState().set(3);
    detectTVs({});
    urlOpener.clear();
    audioDrivers.clear();
    appDelegate.updater = true;
    appDelegate.updateChecks = 0;
    appDelegate.quits = 0;
    closeRequests_ = 0;
    supportUploads_.clear();
    SupportController::setProfileSource([] { return std::optional<std::string>("Processor:  test bench\n"); });
    SupportController::setSender([this](const std::string& report, const std::string& email,
                                        SupportController::Completion completion) {
        supportUploads_.push_back({report, email, std::move(completion)});
    });
}

QString ScreenTestBench::lastSupportReport() const
{
    return supportUploads_.empty() ? QString() : QString::fromStdString(supportUploads_.back().report);
}

QString ScreenTestBench::lastSupportEmail() const
{
    return supportUploads_.empty() ? QString() : QString::fromStdString(supportUploads_.back().email);
}

void ScreenTestBench::answerSupportUpload(bool sent)
{
    for (auto& upload : supportUploads_) {
        if (!upload.answered) {
            upload.answered = true;
            upload.completion(sent);
            return;
        }
    }
}

void ScreenTestBench::setEngineState(int state) { engine.state.set(static_cast<MirroringEngineState>(state)); }

void ScreenTestBench::setTransportState(int state) { layer.transportState().set(state); }

void ScreenTestBench::detectTVs(const QVariantList& nameAndAliasPairs)
{
    std::vector<modeltest::Device> devices;
    for (const QVariant& pair : nameAndAliasPairs) {
        const QStringList fields = pair.toStringList();
        if (fields.size() == 2) {
            devices.push_back(modeltest::tv(fields[0].toStdString(), fields[1].toStdString()));
        }
    }
    layer.devices = std::move(devices);
    layer.deviceCount().set(static_cast<int32_t>(layer.devices.size()));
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
    // Lower than the main thread; a program already started at the lowest priority (nice 19)
    // has no lower one to give.
    constexpr int kLowestPriority = 19;
    const auto calls = audioDrivers.calls();
    for (const auto& call : calls) {
        const bool lowered = call.niceValue > mainNiceValue || call.niceValue == kLowestPriority;
        if (call.thread == mainThread_ || !lowered) {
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
    // The window as shown (menus and other popups included), cut to the item; where the item
    // itself draws nothing (outside its rounded corners) the picture stays transparent, as on
    // the desktop, instead of taking the test window's background.
    const QImage window = item->window()->grabWindow();
    const QRect area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
    QImage shot = window.copy(area).convertToFormat(QImage::Format_ARGB32);
    const QSharedPointer<QQuickItemGrabResult> grab = item->grabToImage(shot.size());
    if (grab) {
        QEventLoop wait;
        QObject::connect(grab.data(), &QQuickItemGrabResult::ready, &wait, &QEventLoop::quit);
        QTimer::singleShot(5000, &wait, &QEventLoop::quit);
        if (grab->image().isNull()) {
            wait.exec();
        }
        const QImage alone = grab->image().convertToFormat(QImage::Format_ARGB32);
        if (alone.size() == shot.size()) {
            for (int y = 0; y < shot.height(); ++y) {
                const auto* drawn = reinterpret_cast<const QRgb*>(alone.constScanLine(y));
                auto* out = reinterpret_cast<QRgb*>(shot.scanLine(y));
                for (int x = 0; x < shot.width(); ++x) {
                    if (qAlpha(drawn[x]) == 0) {
                        out[x] = qRgba(0, 0, 0, 0);
                    }
                }
            }
        }
    }
    const QString path = QDir(directory).filePath(name + QStringLiteral(".png"));
    if (!shot.save(path, "PNG")) {
        qWarning("saveScreenshot: cannot write %s", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace screentest
