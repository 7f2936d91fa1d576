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
#include "Tavrimo/PlayVideoFile/FilePlaybackFacade.h"
#include "Tavrimo/models/AudioDriverLink.h"
#include "Tavrimo/runtime/AppDelegateProtocol.h"
#include "Tavrimo/runtime/QtMainLoop.h"
#include "Tavrimo/runtime/UrlOpener.h"
#include "tests/Tavrimo/MirrorScreen/MirrorScreenTestDoubles.h"
#include "tests/Tavrimo/screens/LoopbackPageServer.h"
#include "tests/Tavrimo/models/ModelTestSupport.h"
#include "tests/support/MediaTools.h"
#include "tests/support/TempDir.h"

#include "platform/DisplayConfiguration.h"
#include "platform/NotificationCenter.h"
#include "platform/WindowList.h"

#include <QList>
#include <QMimeData>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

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
class MediaConverter;
class PlayVideoFileModel;
class PlayVideoFileModelAdapter;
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

// The facade as file playback sees it: the fake device layer's playback state, and each
// request recorded ("play <url>", "stop", "pause", "seek <seconds>").
class RecordingFilePlayback final : public FilePlaybackFacade {
public:
    explicit RecordingFilePlayback(enginetest::FakeDeviceLayer& layer) : layer_(layer) {}

    platform::Observable<KRVNDeviceTransportState>& transportState() override { return layer_.transportState(); }
    platform::Observable<double>& trackPosition() override { return layer_.trackPosition(); }
    platform::Observable<double>& duration() override { return layer_.duration(); }
    void playMediaFromLocation(const std::string& url, const Device&, const std::string&, double) override
    {
        record("play " + url);
    }
    void stopMediaOnDevice(const Device&) override { record("stop"); }
    void pauseMediaOnDevice(const Device&) override { record("pause"); }
    void seekMedia(const std::string&, const Device&, double atPosition) override
    {
        record("seek " + std::to_string(atPosition));
    }

    std::vector<std::string> requests() const;
    void clear();

private:
    void record(std::string request);
    enginetest::FakeDeviceLayer& layer_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

class ScreenTestBench final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int closeRequests READ closeRequests)
    Q_PROPERTY(int updateChecks READ updateChecks)
    Q_PROPERTY(int quits READ quits)
    Q_PROPERTY(QStringList openedUrls READ openedUrls)
    Q_PROPERTY(bool hasUpdater READ hasUpdater WRITE setHasUpdater)
    Q_PROPERTY(int reloads READ reloads)
    Q_PROPERTY(int bulletinChecks READ bulletinChecks)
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
    // The device manager's current TV becomes the detected one of this name (none: no TV).
    Q_INVOKABLE void chooseTV(const QString& name);
    // Sets fields of the file-playback model, by name: "transportState" (through the
    // facade, first), "mediaFileURL", "dlnaFileURL" (the prepared file), "isPreparingFile", "remuxProgress", "statusMessage",
    // "errorMessage", "informationMessage" (null: none), "isPlayingFile", "trackPosition",
    // "sdkDuration", "isSeekingEnabled". Reset: nothing prepared, stopped.
    Q_INVOKABLE void setFilePlayback(const QVariantMap& fields);
    // The file-playback requests the facade got so far ("play <url>", "stop", "pause",
    // "seek <seconds>").
    Q_INVOKABLE QStringList filePlaybackRequests() const;
    // A drag of these files from another application over the middle of the item: it
    // enters and stays (hoverFiles) until leaveDrag, or is dropped there (dropFiles,
    // answering whether the item took the drop).
    Q_INVOKABLE void hoverFiles(QQuickItem* item, const QList<QUrl>& urls);
    Q_INVOKABLE void leaveDrag(QQuickItem* item);
    Q_INVOKABLE bool dropFiles(QQuickItem* item, const QList<QUrl>& urls);
    // A file of the bench's media folder, made on first use: "clip.mp4" (two seconds of a
    // 160 x 120 test picture, H.264 and AAC), "notes.txt" (a few lines of text).
    Q_INVOKABLE QUrl mediaFile(const QString& name);
    // The calls of the driver-list refresh so far, in order ("load", "update").
    Q_INVOKABLE QStringList driverListCalls() const;
    // Whether every driver-list call ran off the main thread, at a lower priority than it
    // (or at the lowest, when the program started there).
    Q_INVOKABLE bool driverListRanInTheBackground() const;
    // The sources the engine model lists: displays as [id, name], windows as
    // [number, application, title] or [number, application, title, icon colour] (reset:
    // display 1 alone, no windows).
    Q_INVOKABLE void setSources(const QVariantList& displays, const QVariantList& windows);
    // Whether the mirror screen can read the display (reset: yes).
    Q_INVOKABLE void setDisplayReadable(bool readable) { permission.readable = readable; }
    // Whether the permission is a Wayland desktop's portal consent (reset: no, X11).
    Q_INVOKABLE void setScreenCastPortal(bool portal) { permission.portal = portal; }
    // Whether the virtual audio driver is installed (reset: yes).
    Q_INVOKABLE void setAudioDriverInstalled(bool installed) { audioDrivers.installed = installed; }
    // The mirror screen's calls on the engine's session so far, in order.
    Q_INVOKABLE QStringList sessionCalls() const;
    // The friendly names of the TVs the start decision started the engine model on so far.
    Q_INVOKABLE QStringList mirroringStarts() const;
    // An LG TV of this name that is pairing (it asks for a pin) becomes the current TV; its
    // receiver check does not answer.
    Q_INVOKABLE void offerPairingTV(const QString& name);
    // A Fire TV of this name whose receiver is installed but not running becomes the current
    // TV; a start launches the receiver, whose answer waits for answerReceiverLaunch.
    Q_INVOKABLE void offerReceiverTV(const QString& name);
    // The launch of that receiver ends, on a worker thread: started, or not (refused by the
    // TV, or not ready in time).
    Q_INVOKABLE void answerReceiverLaunch(bool started);
    // The pins the current TVs were sent so far.
    Q_INVOKABLE QStringList sentPins() const;
    // Whether the device model follows the current TV's pairing verdict.
    Q_INVOKABLE bool observesConnectionPermission() const;
    // The mirror screen's log lines so far.
    Q_INVOKABLE QStringList mirrorScreenLog() const { return mirrorLog; }
    // The support form's uploads: none leaves the process; each waits for its answer.
    // How many were asked for since the reset, the last one's report and address, and
    // answering the oldest one waiting (true: the service took it).
    Q_INVOKABLE int supportUploads() const { return static_cast<int>(supportUploads_.size()); }
    Q_INVOKABLE QString lastSupportReport() const;
    Q_INVOKABLE QString lastSupportEmail() const;
    Q_INVOKABLE void answerSupportUpload(bool sent);

    // --- The main screen ---
    // How often the device layer was asked to scan again, and the bulletin checked for.
    int reloads() const { return reloads_; }
    int bulletinChecks() const { return bulletinChecks_; }
    // The main screen's log lines so far.
    Q_INVOKABLE QStringList mainScreenLog() const { return mainScreenLog_; }
    // Posts a notification on a worker thread, its user info given as JSON text ("" for
    // none), and waits until the post returned.
    Q_INVOKABLE void postFromWorker(const QString& name, const QString& userInfoJson);
    // Runs the completion the engine's last stop request left (the engine has stopped).
    Q_INVOKABLE void completeStop();
    // The engine's stop requests so far.
    Q_INVOKABLE int stopRequests() const { return sessionControl.stops; }
    // The device manager's current TV's name; empty for none.
    Q_INVOKABLE QString currentTVName() const;
    // The application delegate's update flag, announced.
    Q_INVOKABLE void setUpdateAvailable(bool available);
    // Detected TVs by name, alias and product capability ([name, alias, productCap]).
    Q_INVOKABLE void detectTVsWithProductCap(const QVariantList& triples);

    // First reads every text the window shows (the item's and the pop-ups' over it): false,
    // with a warning naming it, when one calls the computer by another system's name or
    // offers to install something on it. Then,
    // with TAV_SCREENSHOT_DIR set, saves what the window shows of the item as
    // "<dir>/<name>.png", its folders made (a transparent window keeps the card's corners
    // clear). False on a failure to write; true without the variable.
    Q_INVOKABLE bool saveScreenshot(QQuickItem* item, const QString& name) const;
    // The address of one of the bench's web pages (pages/, "bulletin.html") on a loopback
    // server, for screens that show a web page.
    Q_INVOKABLE QString pageURL(const QString& name) const { return pages_.url(name); }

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
    mirrorscreentest::FakeSession session;
    mirrorscreentest::FakePermission permission;
    std::vector<platform::DisplayInfo> displays;
    std::vector<platform::WindowInfo> windows;
    QStringList starts;
    QStringList mirrorLog;
    std::vector<std::shared_ptr<mirrorscreentest::ScriptedTV>> pairingTVs; // and receiver TVs
    tavtest::TempDir mediaFolder{"media"};
    RecordingFilePlayback filePlayback{layer};
    std::unique_ptr<MediaConverter> mediaConverter;
    std::unique_ptr<PlayVideoFileModel> playVideoFileModel;
    std::unique_ptr<PlayVideoFileModelAdapter> playVideoFileAdapter;

private:
    // The scripted TV is detected and becomes the current TV.
    void offerScriptedTV(const std::shared_ptr<mirrorscreentest::ScriptedTV>& tv);

    LoopbackPageServer pages_;
    struct SupportUpload {
        std::string report;
        std::string email;
        std::function<void(bool)> completion;
        bool answered = false;
    };
    std::vector<SupportUpload> supportUploads_;
    void resetFilePlayback();
    // Runs the tasks the models posted on the main loop, and the ones those post.
    void settle();

    std::unique_ptr<tavtest::MediaFixtures> mediaFixtures_;
    std::unique_ptr<QMimeData> dragData_;
    int closeRequests_ = 0;
    int reloads_ = 0;
    int bulletinChecks_ = 0;
    QStringList mainScreenLog_;
    std::thread::id mainThread_ = std::this_thread::get_id();
    platform::NotificationCenter::Registration closeObservation_;
};

} // namespace screentest
