#pragma once

// The panel's screens over fakes, for Qt Quick tests, the screenshot tour and C++ tests of
// the root view (see tests/Tavrimo/screens/README.md):
//   - the application's main loop over Qt's (QtMainLoop) as the process's main loop;
//   - the device layer's facade with scripted devices, the real device manager over it, a
//     fake engine, and the real models over them, installed as the QML singletons of
//     "Tavrimo.Models";
//   - the root view's environment: the fake engine and facade, a recording audio-driver
//     list, a private notification centre that counts the panel's close requests;
//   - a recording URL opener and a recording application delegate (update checks, quits).
// QML reaches it as the singleton `TestBench` of "Tavrimo.Test", which also offers
// `PanelStage`, the root view on a stage as the panel hosts it.
//
// One bench per process, made on the main thread once the Qt application exists.
#include "Tavrimo/models/AudioDriverLink.h"
#include "Tavrimo/runtime/AppDelegateProtocol.h"
#include "Tavrimo/runtime/QtMainLoop.h"
#include "Tavrimo/runtime/UrlOpener.h"
#include "tests/Tavrimo/models/ModelTestSupport.h"

#include "platform/NotificationCenter.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class DeviceManagerModel;
class MirrorScreenModel;
class MirroringEngineModel;
class QQuickItem;

namespace screentest {

// The URL opener of the tests: it records each address.
class RecordingUrlOpener final : public UrlOpener {
public:
    void openURL(const std::string& url) override;
    std::vector<std::string> opened() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

// The application delegate as the screens reach it: it counts update checks and quits.
class RecordingAppDelegate final : public AppDelegateProtocol {
    Q_OBJECT
public:
    bool isUpdateAvailable() const override { return updateAvailable; }
    bool hasUpdater() const override { return updater; }
    void checkForUpdates() override { ++updateChecks; }
    void quit() override { ++quits; }

    bool updateAvailable = false;
    bool updater = true;
    int updateChecks = 0;
    int quits = 0;
};

// The audio-driver list: it records its calls, their order and the thread they ran on.
class RecordingAudioDrivers final : public AudioDriverLink {
public:
    bool isValidAudioDriverInstalled() override { return installed; }
    std::string supportPageURLBestAudioDriver() override { return "https://drivers.example/korvane-audio"; }
    void loadAudioDriversListFromCache() override { record("load"); }
    void updateAudioDriversListFromServer() override { record("update"); }

    struct Call {
        std::string name;
        std::thread::id thread;
        int niceValue = 0;
    };
    std::vector<Call> calls() const;
    void clear();

    std::atomic<bool> installed{true};

private:
    void record(const char* name);
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

class ScreenTestBench final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int closeRequests READ closeRequests)
    Q_PROPERTY(int updateChecks READ updateChecks)
    Q_PROPERTY(int quits READ quits)
    Q_PROPERTY(QStringList openedUrls READ openedUrls)
    Q_PROPERTY(bool hasUpdater READ hasUpdater WRITE setHasUpdater)
    // The program's support page ("Request support on Facebook").
    Q_PROPERTY(QString facebookPageLink READ facebookPageLink CONSTANT)

public:
    ScreenTestBench();
    ~ScreenTestBench() override;
    ScreenTestBench(const ScreenTestBench&) = delete;
    ScreenTestBench& operator=(const ScreenTestBench&) = delete;

    // The process's bench (made by the Qt Quick tests' setup; null before).
    static ScreenTestBench* current();
    // Registers the QML side of the bench ("Tavrimo.Test") and the panel's types, once.
    static void registerTypes();

    // --- What QML reads and does ---
    int closeRequests() const { return closeRequests_; }
    int updateChecks() const { return appDelegate.updateChecks; }
    int quits() const { return appDelegate.quits; }
    QStringList openedUrls() const;
    bool hasUpdater() const { return appDelegate.updater; }
    void setHasUpdater(bool present) { appDelegate.updater = present; }
    QString facebookPageLink() const;

    // Back to the start: engine idle, TV stopped, no TVs, nothing recorded.
    Q_INVOKABLE void reset();
    // The engine's state: 1 idle, 2 starting, 3 mirroring, 4 stopping.
    Q_INVOKABLE void setEngineState(int state);
    // The facade's transport state (0 none, 1 Playing, … 6 Buffering).
    Q_INVOKABLE void setTransportState(int state);
    // The device layer now detects these TVs (name and alias each; "Living Room", "FireTV").
    Q_INVOKABLE void detectTVs(const QVariantList& nameAndAliasPairs);
    // The calls of the driver-list refresh so far, in order ("load", "update").
    Q_INVOKABLE QStringList driverListCalls() const;
    // Whether every driver-list call ran off the main thread, at a lower priority than it
    // (or at the lowest, when the program started there).
    Q_INVOKABLE bool driverListRanInTheBackground() const;
    // The support form's uploads: none leaves the process; each waits for its answer.
    // How many were asked for since the reset, the last one's report and address, and
    // answering the oldest one waiting (true: the service took it).
    Q_INVOKABLE int supportUploads() const { return static_cast<int>(supportUploads_.size()); }
    Q_INVOKABLE QString lastSupportReport() const;
    Q_INVOKABLE QString lastSupportEmail() const;
    Q_INVOKABLE void answerSupportUpload(bool sent);
    // With TAV_SCREENSHOT_DIR set, saves what the window shows of the item as
    // "<dir>/<name>.png" (a transparent window keeps the card's corners clear). False on a
    // failure to write; true without the variable.
    Q_INVOKABLE bool saveScreenshot(QQuickItem* item, const QString& name) const;

    // --- The fakes and the models, for C++ tests ---
    QtMainLoop loop;
    platform::VirtualMainLoop unusedLoop; // the fake facade's timers, which these tests do not use
    enginetest::FakeDeviceLayer layer{unusedLoop};
    modeltest::FakeEngine engine;
    modeltest::FakeSessionControl sessionControl{engine};
    std::unique_ptr<DMRManager> manager;
    platform::NotificationCenter center;
    RecordingUrlOpener urlOpener;
    RecordingAppDelegate appDelegate;
    RecordingAudioDrivers audioDrivers;
    std::unique_ptr<DeviceManagerModel> deviceManagerModel;
    std::unique_ptr<MirroringEngineModel> mirroringEngineModel;
    std::unique_ptr<MirrorScreenModel> mirrorScreenModel;

private:
    struct SupportUpload {
        std::string report;
        std::string email;
        std::function<void(bool)> completion;
        bool answered = false;
    };
    std::vector<SupportUpload> supportUploads_;
    int closeRequests_ = 0;
    std::thread::id mainThread_ = std::this_thread::get_id();
    platform::NotificationCenter::Registration closeObservation_;
};

} // namespace screentest
