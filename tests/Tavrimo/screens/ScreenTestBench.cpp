/*
 * Assembles the panel's models and controllers over scripted TVs, a scripted engine and recorders,
 * and offers QML tests one object to drive and inspect them. The constructor builds the models,
 * installs the environments the screens look up, and publishes the bench for the QML singleton;
 * the destructor withdraws these before the models go. Tests change the doubles through methods
 * such as detectTVs() and setEngineState(), then read back what was recorded. reset() brings the
 * shared state back to its start, and settle() runs the reactions the models have posted.
 */
#include "tests/Tavrimo/screens/ScreenTestBench.h"

#include "Tavrimo/MainScreen/MainScreenController.h"
#include "Tavrimo/MirrorScreen/MirrorScreenController.h"
#include "Tavrimo/MirrorScreen/StartDecision.h"
#include "Tavrimo/PlayVideoFile/MediaConverter.h"
#include "Tavrimo/PlayVideoFile/PlayVideoFileModel.h"
#include "Tavrimo/PlayVideoFile/PlayVideoFileModelAdapter.h"
#include "Tavrimo/Support/SupportController.h"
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
#include "KRVNCommon/KRVNMakerStorage.h"
#include "tests/support/OtherSystemNames.h"
#include "tests/support/ShownTexts.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QMimeData>
#include <QImage>
#include <QJSEngine>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QSharedPointer>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

namespace screentest {

namespace {

// Set at the very end of the constructor and cleared at the start of the destructor, so current()
// gives either a complete bench or null. The bench doesn't own itself through this pointer.
ScreenTestBench* installed = nullptr;
// The main thread's nice value when the bench was made, the baseline for
// driverListRanInTheBackground().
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
    // Returns a copy made under the lock, so the caller can go through it while another thread
    // records more.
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
    // The thread and its nice value have to be taken here, inside the call; read later, they would
    // describe the thread that asks.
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

void RecordingFilePlayback::record(std::string request)
{
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

std::vector<std::string> RecordingFilePlayback::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void RecordingFilePlayback::clear()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// --- The bench ---

ScreenTestBench::ScreenTestBench()
{
    // Comes before the models are made, so the process-wide main loop and the one in their
    // environments are the same object from the start.
    platform::MainLoop::setMain(&loop);
    // The bulletin checks of the screens reach no maker's storage: nothing listens there.
    platform::UserDefaults::standardUserDefaults().setString(KRVNMakerStorage::kBaseURLSetting, "https://127.0.0.1:1/");
    mainNiceValue = platform::ThreadPriority::currentNiceValue();
    // The manager comes first among the models, because most of the environments below hold a
    // plain pointer to it.
    manager = std::make_unique<DMRManager>(DMRManager::Environment{&layer, &sessionControl, nullptr, [] { return false; }});
    deviceManagerModel = std::make_unique<DeviceManagerModel>(DeviceManagerModel::Environment{&loop, manager.get(), &layer});
    MirroringEngineModel::Environment engineEnvironment;
    engineEnvironment.mainLoop = &loop;
    engineEnvironment.engine = &engine;
    engineEnvironment.deviceManager = manager.get();
    engineEnvironment.audioDrivers = &audioDrivers;
    displays = {platform::DisplayInfo{1}};
    // The lists are read each time the model asks, not copied now, which is what lets setSources()
    // change them later.
    engineEnvironment.displays = [this] { return displays; };
    engineEnvironment.windows = [this] { return windows; };
    mirroringEngineModel = std::make_unique<MirroringEngineModel>(std::move(engineEnvironment));
    mirrorScreenModel = std::make_unique<MirrorScreenModel>(
        MirrorScreenModel::Environment{&loop, &layer, manager.get(), &engine, &center});

    // Puts the question to the manager at the time of the call, so the answer follows the TV that
    // is current then.
    mediaConverter = std::make_unique<MediaConverter>([this](int32_t codec, float fps, int32_t height) {
        return manager->doesCurrentDeviceSupportCodec(codec, fps, height);
    });
    PlayVideoFileModel::Environment playEnvironment;
    playEnvironment.converter = mediaConverter.get();
    playEnvironment.manager = manager.get();
    playEnvironment.facade = &filePlayback;
    playEnvironment.httpServerRootDirectory = [this] { return std::optional<std::string>(mediaFolder.path().string()); };
    playEnvironment.center = &center;
    playVideoFileModel = std::make_unique<PlayVideoFileModel>(std::move(playEnvironment));
    playVideoFileAdapter = std::make_unique<PlayVideoFileModelAdapter>(*playVideoFileModel);

    // The returned observation is kept in a member and released in the destructor, before the
    // state its callback counts in goes away.
    closeObservation_ = center.addObserver(PanelNotifications::kCloseWidget,
                                           [this](const platform::Notification&) { ++closeRequests_; });
    UrlOpener::setShared(&urlOpener);
    AppDelegateProtocol::setCurrent(&appDelegate);
    ScreenKit::setModels({deviceManagerModel.get(), mirroringEngineModel.get(), mirrorScreenModel.get(),
                          playVideoFileAdapter.get()});
    WidgetView::setEnvironment({[this] { return static_cast<MirroringSessionControl*>(&sessionControl); },
                                [this] { return static_cast<KorvaneTVDeviceLayer*>(&layer); }, &audioDrivers, &center});
    MirrorScreenController::Environment mirrorEnvironment;
    mirrorEnvironment.mainLoop = &loop;
    mirrorEnvironment.engineModel = mirroringEngineModel.get();
    mirrorEnvironment.deviceModel = deviceManagerModel.get();
    mirrorEnvironment.deviceManager = manager.get();
    mirrorEnvironment.session = &session;
    mirrorEnvironment.permission = &permission;
    // Stands in for the start of mirroring: it notes the TV's name and starts nothing. A TV
    // without a name is noted as an empty string.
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
    // Shares its counter with the help screen's environment below, so the count doesn't tell which
    // of the two screens asked for the reload.
    mainEnvironment.reloadDevices = [this] { ++reloads_; };
    mainEnvironment.checkForBulletin = [this](ScreenBinding*) { ++bulletinChecks_; };
    mainEnvironment.log = [this](const std::string& line) { mainScreenLog_ << QString::fromStdString(line); };
    mainEnvironment.usesScreenCastPortal = [this] { return permission.portal; };
    MainScreenController::setEnvironment(std::move(mainEnvironment));
    TVDetectionHelp::setEnvironment(TVDetectionHelp::Environment{
        [this] { ++reloads_; }, [this](const std::string& line) { mainScreenLog_ << QString::fromStdString(line); }});
    // Runs once everything it touches exists, so the first test begins in the same state as the
    // later ones.
    reset();
    installed = this;
}

ScreenTestBench::~ScreenTestBench()
{
    installed = nullptr;
    for (const auto& tv : pairingTVs) {
        tv->forgetHeld();
    }
    closeObservation_.reset();
    // The environments hold lambdas and pointers into this bench; they are withdrawn while the
    // models still exist, so no screen can look up a model that is already gone.
    WidgetView::setEnvironment({});
    MirrorScreenController::setEnvironment(std::nullopt);
    MainScreenController::setEnvironment(std::nullopt);
    TVDetectionHelp::setEnvironment(std::nullopt);
    ScreenKit::setModels({});
    AppDelegateProtocol::setCurrent(nullptr);
    UrlOpener::setShared(nullptr);
    SupportController::setSender(nullptr);
    SupportController::setProfileSource(nullptr);
    // Users go before what they use: the adapter holds a reference to the play model, which holds
    // pointers to the converter and the manager. Making the manager go earlier would leave the
    // others with a dangling pointer.
    playVideoFileAdapter.reset();
    playVideoFileModel.reset();
    mediaConverter.reset();
    mirrorScreenModel.reset();
    mirroringEngineModel.reset();
    deviceManagerModel.reset();
    manager.reset();
    // Last, so that the main loop can still be found while the models are being destroyed.
    platform::MainLoop::setMain(nullptr);
}

ScreenTestBench* ScreenTestBench::current() { return installed; }

void ScreenTestBench::registerTypes()
{
    // Type registration belongs to the process, not to one bench, so a second bench must not
    // repeat it.
    static std::once_flag once;
    std::call_once(once, [] {
        WidgetView::registerTypes();
        qmlRegisterSingletonType<ScreenTestBench>("Tavrimo.Test", 1, 0, "TestBench", [](QQmlEngine*, QJSEngine*) {
            // The callback reads the pointer when an engine first asks for the singleton, so it
            // gets the bench installed at that time. C++ ownership keeps the engine from deleting
            // an object that the test program owns.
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
    // The state of the engine and the TV is put back before the models' own fields, because the
    // models may react to it.
    setEngineState(MirroringEngineStateIdle);
    layer.transportState().set(KRVNDeviceTransportStateStopped);
    // An empty list takes the TVs from the layer; those offered by a test are also held in
    // pairingTVs and let go further down.
    detectTVs({});
    urlOpener.clear();
    audioDrivers.clear();
    appDelegate.updater = true;
    appDelegate.updateChecks = 0;
    appDelegate.quits = 0;
    closeRequests_ = 0;
    session.calls.clear();
    permission.readable = true;
    permission.portal = false;
    audioDrivers.installed = true;
    manager->setCurrentDevice(nullptr);
    sessionControl.stops = 0;
    // Drops a stop that was never completed, so that completeStop() in the next test can't run a
    // callback from this one.
    sessionControl.completion = nullptr;
    reloads_ = 0;
    bulletinChecks_ = 0;
    mainScreenLog_.clear();
    appDelegate.updateAvailable = false;
    deviceManagerModel->setShowInvalidPinAlert(false);
    // Removes the stored choice instead of writing one, so the next test starts as if no action
    // mode had been saved.
    platform::UserDefaults::standardUserDefaults().removeObjectForKey(MainScreenController::kActionModeKey);
    starts.clear();
    mirrorLog.clear();
    for (const auto& tv : pairingTVs) {
        tv->forgetHeld();
    }
    pairingTVs.clear();
    deviceManagerModel->stopObservingConnectionPermission();
    deviceManagerModel->setShowSamsungTransitioningAlert(false);
    // One display with ID 1 and no name, and no windows. This also refreshes the engine model,
    // which would otherwise keep the last test's sources.
    setSources({QVariantList{1, QString()}}, {});
    supportUploads_.clear();
    SupportController::setProfileSource([] { return std::optional<std::string>("Processor:  test bench\n"); });
    // Keeps the completion instead of calling it, which leaves the upload in progress until a test
    // calls answerSupportUpload().
    SupportController::setSender([this](const std::string& report, const std::string& email,
                                        SupportController::Completion completion) {
        supportUploads_.push_back({report, email, std::move(completion)});
    });
    // Comes last because it settles the reactions to the changes above before it clears the
    // playback fields.
    resetFilePlayback();
}

void ScreenTestBench::resetFilePlayback()
{
    settle(); // the model's reaction to the stopped TV first
    PlayVideoFileModel& model = *playVideoFileModel;
    // Position and duration exist in the TV layer and in the model; both are cleared, or the old
    // value could come back from the layer.
    layer.trackPosition().set(0);
    layer.duration().set(0);
    model.mediaFileURL().set(std::nullopt);
    model.dlnaFileURL().set(std::nullopt);
    model.isPreparingFile().set(false);
    model.remuxProgress().set(std::nullopt);
    model.statusMessage().set(std::nullopt);
    model.errorMessage().set(std::nullopt);
    model.informationMessage().set(std::nullopt);
    model.isPlayingFile().set(false);
    model.transportState().set(KRVNDeviceTransportStateStopped);
    model.trackPosition().set(0);
    model.sdkDuration().set(0);
    model.isSeekingEnabled().set(false);
    model.showInstallNativePlayer().set(false);
    model.showRokuLimitedInstructions().set(false);
    filePlayback.clear();
    // Lets reactions to these changes run now, so they don't reach into the next test.
    settle();
}

void ScreenTestBench::settle()
{
    // A task may post the next one; a few rounds run the chains the models make.
    for (int round = 0; round < 4; ++round) {
        // Delivers events that are already posted and doesn't wait, so a timer or a worker thread
        // may still bring something after settle() returns.
        QCoreApplication::sendPostedEvents();
    }
}

void ScreenTestBench::setFilePlayback(const QVariantMap& fields)
{
    PlayVideoFileModel& model = *playVideoFileModel;
    // A null or invalid value clears the message; other values become text without arguments.
    const auto text = [](const QVariant& value) -> PlayVideoFileModel::Text {
        if (value.isNull() || !value.isValid()) {
            return std::nullopt;
        }
        return LocalizableText{value.toString().toStdString(), {}};
    };
    // The TV's state first, and the model's own reaction to it (which may change other
    // fields) before the fields given.
    if (fields.contains(QStringLiteral("transportState"))) {
        layer.transportState().set(
            KRVNDeviceTransportStateWithNumber(fields.value(QStringLiteral("transportState")).toInt()));
        settle();
    }
    // QVariantMap goes through its keys in sorted order, whatever order the test wrote them in, so
    // dlnaFileURL is set before mediaFileURL. Only transportState is taken out of that order,
    // above.
    for (auto field = fields.cbegin(); field != fields.cend(); ++field) {
        const QString& name = field.key();
        const QVariant& value = field.value();
        if (name == QLatin1String("mediaFileURL")) {
            model.mediaFileURL().set(value.isNull() ? std::nullopt
                                                    : std::optional<std::string>(value.toString().toStdString()));
        } else if (name == QLatin1String("dlnaFileURL")) {
            model.dlnaFileURL().set(value.isNull() ? std::nullopt
                                                   : std::optional<std::string>(value.toString().toStdString()));
        } else if (name == QLatin1String("isPreparingFile")) {
            model.isPreparingFile().set(value.toBool());
        } else if (name == QLatin1String("remuxProgress")) {
            model.remuxProgress().set(value.isNull() ? std::nullopt : std::optional<double>(value.toDouble()));
        } else if (name == QLatin1String("statusMessage")) {
            model.statusMessage().set(text(value));
        } else if (name == QLatin1String("errorMessage")) {
            model.errorMessage().set(text(value));
        } else if (name == QLatin1String("informationMessage")) {
            model.informationMessage().set(text(value));
        } else if (name == QLatin1String("isPlayingFile")) {
            model.isPlayingFile().set(value.toBool());
        } else if (name == QLatin1String("trackPosition")) {
            layer.trackPosition().set(value.toDouble()); // what the model follows
            model.trackPosition().set(value.toDouble());
        } else if (name == QLatin1String("sdkDuration")) {
            layer.duration().set(value.toDouble()); // what a seek multiplies
            model.sdkDuration().set(value.toDouble());
        } else if (name == QLatin1String("isSeekingEnabled")) {
            model.isSeekingEnabled().set(value.toBool());
        } else if (name != QLatin1String("transportState")) {
            // An unknown name is skipped with a warning, so a misspelt field shows in the test's
            // output. transportState doesn't come here, as it was applied before the loop.
            qWarning("setFilePlayback: no field %s", qPrintable(name));
        }
    }
}

QStringList ScreenTestBench::filePlaybackRequests() const
{
    QStringList requests;
    for (const auto& request : filePlayback.requests()) {
        requests << QString::fromStdString(request);
    }
    return requests;
}

namespace {

// The item's middle in its window, where a drag of the tests comes.
QPoint middleOf(QQuickItem* item)
{
    // Item coordinates become window coordinates, rounded to whole pixels: an item of 100 × 40 at
    // (10, 20) gives (60, 40).
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

} // namespace

void ScreenTestBench::hoverFiles(QQuickItem* item, const QList<QUrl>& urls)
{
    if (!item || !item->window()) {
        return;
    }
    // Kept in a member because the events carry only a pointer to the data, and the drag goes on
    // after this method returns, until leaveDrag() or dropFiles() ends it.
    dragData_ = std::make_unique<QMimeData>();
    dragData_->setUrls(urls);
    QDragEnterEvent enter(middleOf(item), Qt::CopyAction, dragData_.get(), Qt::LeftButton, Qt::NoModifier);
    // Goes to the window, not to the item, so that Qt Quick finds the drop target under the
    // position as it does for a real drag.
    QCoreApplication::sendEvent(item->window(), &enter);
    QDragMoveEvent move(middleOf(item), Qt::CopyAction, dragData_.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(item->window(), &move);
}

void ScreenTestBench::leaveDrag(QQuickItem* item)
{
    if (item && item->window()) {
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(item->window(), &leave);
    }
    // Released after the leave event has been handled, since a drop area may look at the data
    // until then.
    dragData_.reset();
}

bool ScreenTestBench::dropFiles(QQuickItem* item, const QList<QUrl>& urls)
{
    hoverFiles(item, urls);
    if (!dragData_) {
        return false;
    }
    // Uses the data that hoverFiles() has just made, so the enter, move and drop events all carry
    // the same files.
    QDropEvent drop(QPointF(middleOf(item)), Qt::CopyAction, dragData_.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(item->window(), &drop);
    dragData_.reset();
    return drop.isAccepted();
}

QUrl ScreenTestBench::mediaFile(const QString& name)
{
    // The clip's recipe is set up on the first call and kept for later ones: two seconds of a 160
    // × 120 test picture at 25 frames a second, with a 440 Hz tone.
    if (!mediaFixtures_) {
        using tavtest::MediaFixtures;
        mediaFixtures_ = std::make_unique<MediaFixtures>(MediaFixtures::Recipes{
            {"clip.mp4", MediaFixtures::join({MediaFixtures::lavfi("testsrc2=size=160x120:rate=25"),
                                              MediaFixtures::lavfi("sine=frequency=440:sample_rate=44100"),
                                              {"-t", "2", "-threads", "1", "-c:v", "libx264", "-preset", "ultrafast",
                                               "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"}})},
        });
    }
    // A text file has no recipe; it is written here on each call and serves as a file that holds
    // no media.
    if (name.endsWith(QLatin1String(".txt"))) {
        const auto path = mediaFixtures_->folder() / name.toStdString();
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the URL is returned.
        std::ofstream(path) << "Shopping list\nmilk\nbread\n";
        return QUrl::fromLocalFile(QString::fromStdString(path.string()));
    }
    return QUrl::fromLocalFile(QString::fromStdString((*mediaFixtures_)(name.toStdString()).string()));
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
    // Answers the oldest upload still waiting, one for each call; with two waiting, the first call
    // answers the first. With none waiting, nothing happens.
    for (auto& upload : supportUploads_) {
        if (!upload.answered) {
            // Marked before the completion runs, so a completion that calls back into this method
            // can't answer the same upload twice.
            upload.answered = true;
            upload.completion(sent);
            // Leaves the loop at once, because the completion may have sent a new report, and a
            // grown list would make the loop's position invalid.
            return;
        }
    }
}

void ScreenTestBench::setSources(const QVariantList& displayPairs, const QVariantList& windowTriples)
{
    displays.clear();
    for (const QVariant& pair : displayPairs) {
        const QVariantList fields = pair.toList();
        // Expects an ID and a name; an entry of another length is left out without a message.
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
        // Expects an ID, the owner's name and the title, with a colour for the icon as an optional
        // fourth.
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
                    // Fills columns 12 to 19 of the row; over rows 12 to 19 this makes an 8 × 8
                    // square. The first pixel has the index 12 * 32 + 12 = 396.
                    std::fill_n(icon.argb.begin() + y * 32 + 12, 8, 0xffffffffu);
                }
                window.icon = std::move(icon);
            }
            // The window isn't in the list yet, so the first gets process ID 100, the second 101,
            // and no two windows share one.
            window.processID = 100 + static_cast<uint32_t>(windows.size());
            window.width = window.height = 400;
            windows.push_back(window);
        }
    }
    // The model asks for the lists when it refreshes, so without these two calls it would go on
    // showing the earlier ones.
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
    // Each call makes a new TV, even for a name that was offered before.
    auto tv = mirrorscreentest::scriptedTV(name.toStdString(), "LGTVNative");
    tv->connecting = true;
    tv->receiverExists = true;
    offerScriptedTV(tv);
}

void ScreenTestBench::offerScriptedTV(const std::shared_ptr<mirrorscreentest::ScriptedTV>& tv)
{
    pairingTVs.push_back(tv);
    layer.devices.push_back(tv);
    // Set after the TV is in the list, so whoever reacts to the new count finds the TV there. It
    // becomes the current TV only after that.
    layer.deviceCount().set(static_cast<int32_t>(layer.devices.size()));
    manager->setCurrentDevice(tv);
}

void ScreenTestBench::offerReceiverTV(const QString& name)
{
    auto tv = mirrorscreentest::scriptedTV(name.toStdString(), "FireTV");
    tv->receiverExists = true;
    tv->installed = true;
    tv->ready = false;
    offerScriptedTV(tv);
}

void ScreenTestBench::answerReceiverLaunch(bool started)
{
    // The launch is asked on the start decision's worker: wait until it was.
    StartDecision::waitForDeviceQuestions();
    // The answer goes to each TV offered since the last reset, so the test doesn't have to name
    // the one it means.
    for (const auto& tv : pairingTVs) {
        tv->deliverLaunch(started, true); // nothing for a TV that launches nothing
    }
}

QStringList ScreenTestBench::sentPins() const
{
    // PINs are grouped by TV in the order the TVs were offered, which is not the order of sending
    // when several TVs got one.
    QStringList pins;
    for (const auto& tv : pairingTVs) {
        for (const auto& pin : tv->pins) {
            pins << QString::fromStdString(pin);
        }
    }
    return pins;
}

// The model observes at most one device for this; no observed device means no observation.
bool ScreenTestBench::observesConnectionPermission() const { return deviceManagerModel->observedDevice() != nullptr; }

void ScreenTestBench::setEngineState(int state)
{
    // Two doubles hold the state. The session's is changed first, so code that reacts to the
    // engine's new state finds the same value in the session.
    session.state = static_cast<MirroringEngineState>(state);
    engine.state.set(session.state);
}

void ScreenTestBench::setTransportState(int state)
{
    layer.transportState().set(KRVNDeviceTransportStateWithNumber(state));
}

void ScreenTestBench::detectTVs(const QVariantList& nameAndAliasPairs)
{
    // The new list is built beside the old one, because the old one is still searched for TVs that
    // are already known.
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
        // Reuses the known object rather than an equal one, so a TV that is current stays the same
        // device after it is detected again. Both the name and the alias must match.
        devices.push_back(known != layer.devices.end() ? *known : modeltest::tv(name, alias));
    }
    layer.devices = std::move(devices);
    // The list is replaced before the count is set, for the sake of code that reads the list when
    // the count changes.
    layer.deviceCount().set(static_cast<int32_t>(layer.devices.size()));
}

void ScreenTestBench::chooseTV(const QString& name)
{
    // Stays null when no TV has the name, and then the call below leaves no TV chosen. If several
    // share the name, the last one in the list is taken.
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
    // Lower than the main thread; a program already started at the lowest priority (nice 19)
    // has no lower one to give.
    constexpr int kLowestPriority = 19;
    const auto calls = audioDrivers.calls();
    for (const auto& call : calls) {
        // A higher nice value means a lower priority. With the main thread at 0, a worker at 10
        // counts as lowered and one at 0 doesn't; if both are at 19, the worker still passes.
        const bool lowered = call.niceValue > mainNiceValue || call.niceValue == kLowestPriority;
        if (call.thread == mainThread_ || !lowered) {
            return false;
        }
    }
    // With no call recorded there is nothing to show that the work ran in the background, so the
    // answer is false.
    return !calls.empty();
}

bool ScreenTestBench::saveScreenshot(QQuickItem* item, const QString& name) const
{
    if (!item || !item->window()) {
        qWarning("saveScreenshot(%s): the item is in no window", qPrintable(name));
        return false;
    }
    // The window's whole tree: alerts and menus hang on its overlay, not on the item.
    for (const QString& text : tavtest::shownTexts(item->window()->contentItem())) {
        // This check stands before the folder is looked up, so an unfit text makes the method fail
        // even in runs that save no pictures.
        if (const auto found = tavtest::unfitScreenTextIn(text.toStdString())) {
            qWarning("saveScreenshot(%s): a text names \"%s\": %s", qPrintable(name), found->c_str(), qPrintable(text));
            return false;
        }
    }
    const QString directory = qEnvironmentVariable("TAV_SCREENSHOT_DIR");
    if (directory.isEmpty()) {
        // Without a folder no picture is wanted, which counts as success, so the same tests pass
        // with and without screenshots.
        return true;
    }
    // The window as shown (menus and other popups included), cut to the item; where the item
    // itself draws nothing (outside its rounded corners) the picture stays transparent, as on
    // the desktop, instead of taking the test window's background.
    const QImage window = item->window()->grabWindow();
    // Rounds outwards to whole pixels so that no edge is lost: an item from 10.5 to 110.5 gives
    // the pixels from 10 up to 111, which is 101 of them.
    const QRect area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
    QImage shot = window.copy(area).convertToFormat(QImage::Format_ARGB32);
    // The grab is asynchronous and asks for the size of the cut picture, so that the two can be
    // compared pixel by pixel.
    const QSharedPointer<QQuickItemGrabResult> grab = item->grabToImage(shot.size());
    if (grab) {
        QEventLoop wait;
        QObject::connect(grab.data(), &QQuickItemGrabResult::ready, &wait, &QEventLoop::quit);
        // Ends the wait after five seconds if no grab arrives. The loop is the timer's context, so
        // the timer can't fire once the loop object is gone.
        QTimer::singleShot(5000, &wait, &QEventLoop::quit);
        // Waits only while there is no image yet; if it had already come, the ready signal would
        // not come again and the wait would last the full five seconds.
        if (grab->image().isNull()) {
            wait.exec();
        }
        const QImage alone = grab->image().convertToFormat(QImage::Format_ARGB32);
        // If the grab is missing or has another size, the pixels don't correspond, and the cut
        // picture is saved with the window's background in it.
        if (alone.size() == shot.size()) {
            for (int y = 0; y < shot.height(); ++y) {
                const auto* drawn = reinterpret_cast<const QRgb*>(alone.constScanLine(y));
                auto* out = reinterpret_cast<QRgb*>(shot.scanLine(y));
                for (int x = 0; x < shot.width(); ++x) {
                    // Copies only full transparency. A pixel the item draws even faintly keeps its
                    // colour from the window, so popups over the item stay in the picture.
                    if (qAlpha(drawn[x]) == 0) {
                        out[x] = qRgba(0, 0, 0, 0);
                    }
                }
            }
        }
    }
    const QString path = QDir(directory).filePath(name + QStringLiteral(".png"));
    // The name may contain a folder, so the parents of the final path are created, not just the
    // folder from the environment.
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
        // Text that isn't valid JSON throws here, before the worker exists; an empty text leaves
        // the user info as JSON null.
        notification.userInfo = nlohmann::json::parse(userInfoJson.toStdString());
    }
    std::thread worker([this, notification] { center.post(notification); });
    // Waits for the worker, so post() has returned when the test goes on. What an observer has
    // handed to the main loop still needs settle().
    worker.join();
}

void ScreenTestBench::completeStop()
{
    // Takes the completion out before calling it, so a second call does nothing, and a stop
    // requested from inside the completion keeps its own callback.
    if (auto completion = std::exchange(sessionControl.completion, nullptr)) {
        completion();
    }
}

QString ScreenTestBench::currentTVName() const
{
    const auto device = manager->currentDevice();
    // Both no current TV and a TV without a name give an empty string.
    return device ? QString::fromStdString(device->friendlyName().value_or("")) : QString();
}

void ScreenTestBench::setUpdateAvailable(bool available)
{
    // The value is stored before the signal goes out, so a slot that reads the property sees the
    // new one.
    appDelegate.updateAvailable = available;
    Q_EMIT appDelegate.isUpdateAvailableChanged(available);
}

void ScreenTestBench::detectTVsWithProductCap(const QVariantList& triples)
{
    std::vector<modeltest::Device> devices;
    for (const QVariant& triple : triples) {
        const QStringList fields = triple.toStringList();
        if (fields.size() == 3) {
            // Makes a new TV each time, unlike detectTVs(), so a TV that was current before is no
            // longer the object in the list, even under the same name and alias.
            devices.push_back(modeltest::tv(fields[0].toStdString(), fields[1].toStdString(), KRVNMediaRendererTypeUPnP,
                                            std::nullopt, fields[2].toStdString()));
        }
    }
    layer.devices = std::move(devices);
    layer.deviceCount().set(static_cast<int32_t>(layer.devices.size()));
}

} // namespace screentest
