#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNModel/KRVNPlayerPresentation.h"
#include "Tavrimo/MainScreen/MirroringErrorAlert.h"
#include "Tavrimo/MirrorScreen/StartDecision.h"
#include "Tavrimo/models/ModelTasks.h"
#include "Tavrimo/runtime/ScreenBinding.h"
#include "platform/NotificationCenter.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DMRManager;
class DeviceManagerModel;
class MirrorScreenModel;
class MirroringEngineModel;
class MirroringSessionControl;

namespace platform {
class UserDefaults;
}

// The main screen's decisions: which content shows (the main content, the receiver
// installation help or the Roku walkthrough), the device menu and its choices, the mode
// between mirroring and playing a file (kept in "lastUsedMainWindowTab"), the status line,
// the update link, and the alerts for the engine's errors, a TV's refusal and a wrong
// pairing pin.
//
// The main content's subscriptions (the engine's and the renderer's notifications, the
// automatic choice of the first Fire TV, the update flag, the file model's prompts) are
// active only while the main content shows: while a help view replaces it, notifications
// are dropped. Each time the main content comes on screen (the view is made, a help view
// goes, the panel is shown again) its appearance steps run. Main loop only; notifications
// may be posted on any thread and are handled on the main loop.
class MainScreenController : public QObject {
    Q_OBJECT
    Q_PROPERTY(ScreenBinding* screen READ screen WRITE setScreen NOTIFY screenChanged)
    // 0 the main content, 1 the installation help, 2 the Roku walkthrough.
    Q_PROPERTY(int content READ content NOTIFY contentChanged)
    Q_PROPERTY(bool showInstallNativePlayer READ showInstallNativePlayer WRITE setShowInstallNativePlayer NOTIFY
                   contentChanged)
    Q_PROPERTY(bool showRokuLimitedInstructions READ showRokuLimitedInstructions WRITE
                   setShowRokuLimitedInstructions NOTIFY contentChanged)
    Q_PROPERTY(int rokuCurrentPage READ rokuCurrentPage WRITE setRokuCurrentPage NOTIFY rokuCurrentPageChanged)
    // The walkthrough's page shown: "STEP p/n", its title, image and two instructions as
    // styled text (their bold words in <b>), and whether it is the last.
    Q_PROPERTY(QString rokuStep READ rokuStep NOTIFY rokuCurrentPageChanged)
    Q_PROPERTY(QString rokuTitle READ rokuTitle NOTIFY rokuCurrentPageChanged)
    Q_PROPERTY(QString rokuImage READ rokuImage NOTIFY rokuCurrentPageChanged)
    Q_PROPERTY(QString rokuFirstInstruction READ rokuFirstInstruction NOTIFY rokuCurrentPageChanged)
    Q_PROPERTY(QString rokuSecondInstruction READ rokuSecondInstruction NOTIFY rokuCurrentPageChanged)
    Q_PROPERTY(bool rokuIsLastPage READ rokuIsLastPage NOTIFY rokuCurrentPageChanged)
    Q_PROPERTY(bool isShowingAllowConnectionAlert READ isShowingAllowConnectionAlert WRITE
                   setIsShowingAllowConnectionAlert NOTIFY isShowingAllowConnectionAlertChanged)
    // The mirror screen's start decision, whose three flags are this screen's, both ways.
    Q_PROPERTY(StartDecision* startDecision READ startDecision WRITE setStartDecision NOTIFY startDecisionChanged)
    Q_PROPERTY(QString applicationName READ applicationName CONSTANT)
    Q_PROPERTY(bool hasSupportedDevices READ hasSupportedDevices NOTIFY devicesChanged)
    Q_PROPERTY(QVariantList deviceMenu READ deviceMenu NOTIFY devicesChanged)
    Q_PROPERTY(bool hasCurrentDevice READ hasCurrentDevice NOTIFY devicesChanged)
    Q_PROPERTY(QString currentDeviceTitle READ currentDeviceTitle NOTIFY devicesChanged)
    Q_PROPERTY(QString currentDeviceIcon READ currentDeviceIcon NOTIFY devicesChanged)
    Q_PROPERTY(int actionMode READ actionMode WRITE setActionMode NOTIFY actionModeChanged)
    Q_PROPERTY(QStringList actionModeTitles READ actionModeTitles CONSTANT)
    Q_PROPERTY(bool hasStatusLine READ hasStatusLine NOTIFY statusLineChanged)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY statusLineChanged)
    Q_PROPERTY(bool isUpdateAvailable READ isUpdateAvailable NOTIFY isUpdateAvailableChanged)
    Q_PROPERTY(QString updateLinkText READ updateLinkText CONSTANT)
    // The error alert on screen: its id (0: none), title, message and buttons.
    Q_PROPERTY(int mirroringErrorAlert READ mirroringErrorAlertId NOTIFY mirroringErrorAlertChanged)
    Q_PROPERTY(QString errorAlertTitle READ errorAlertTitle NOTIFY mirroringErrorAlertChanged)
    Q_PROPERTY(QString errorAlertMessage READ errorAlertMessage NOTIFY mirroringErrorAlertChanged)
    Q_PROPERTY(QStringList errorAlertButtons READ errorAlertButtons NOTIFY mirroringErrorAlertChanged)
    Q_PROPERTY(bool showConnectionDeniedAlert READ showConnectionDeniedAlert NOTIFY showConnectionDeniedAlertChanged)
    Q_PROPERTY(QString connectionDeniedMessage READ connectionDeniedMessage NOTIFY showConnectionDeniedAlertChanged)
    Q_PROPERTY(bool showInvalidPinAlert READ showInvalidPinAlert NOTIFY showInvalidPinAlertChanged)

public:
    using Device = std::shared_ptr<KRVNPlayerPresentation>;

    enum Content { MainContent = 0, InstallHelp = 1, RokuWalkthrough = 2 };
    Q_ENUM(Content)
    // The two modes, in the switch's order; the value stored in "lastUsedMainWindowTab".
    enum ActionMode { MirrorScreen = 0, PlayVideoFile = 1 };
    Q_ENUM(ActionMode)

    static constexpr const char* kActionModeKey = KRVNSettingsKeys::kLastUsedMainWindowTab;
    static constexpr const char* kEngineErrorNotification = KRVNNotificationNames::kMirroringEngineErrorNotification;
    static constexpr const char* kUnauthorizedNotification = KRVNNotificationNames::kRendererUnauthorizedDeviceNotification;
    // The TV's name in an alert when it has none.
    static constexpr const char* kNoDeviceName = "<no device>";

    struct Environment {
        // The main loop (the process's when null).
        platform::MainLoop* mainLoop = nullptr;
        // The screens' models (the ones the screens' kit hands QML when null).
        DeviceManagerModel* deviceModel = nullptr;
        MirroringEngineModel* engineModel = nullptr;
        MirrorScreenModel* mirrorScreenModel = nullptr;
        // The file-playback model as QML reads it: isPlayingFile, playbackStatusText,
        // showInstallNativePlayer, showRokuLimitedInstructions.
        QObject* playModel = nullptr;
        // The device manager; none: no choice of a TV takes effect.
        DMRManager* deviceManager = nullptr;
        // The mirroring engine, asked when needed; none: a choice takes effect at once
        // and no bulletin check runs.
        std::function<MirroringSessionControl*()> engine;
        // The default centre when null.
        platform::NotificationCenter* notificationCenter = nullptr;
        // The standard defaults when null.
        platform::UserDefaults* userDefaults = nullptr;
        // The device layer's rescan (KorvaneTV::reloadDevices when empty).
        std::function<void()> reloadDevices;
        // The bulletin check (BulletinChecker's when empty).
        std::function<void(ScreenBinding*)> checkForBulletin;
        // The program's log (KRVNObjCTools::log) when empty.
        std::function<void(const std::string&)> log;
        // Whether screens are recorded through the desktop's screen-cast portal
        // (CaptureEngine::usesScreenCastPortal when empty).
        std::function<bool()> usesScreenCastPortal;
    };

    // What the view's controllers are made with from now on (the application's when none).
    static void setEnvironment(std::optional<Environment> environment);

    // One page of the Roku network-access walkthrough: its title and two instructions, each
    // with the words set in bold.
    struct RokuAccessPage {
        const char* title;
        const char* firstInstruction;
        const char* firstBold;
        const char* secondInstruction;
        const char* secondBold;
    };
    static const std::vector<RokuAccessPage>& rokuAccessPages();
    // The text as styled text, escaped, with the first occurrence of each bold word (when
    // it occurs) in <b>.
    static QString styledInstruction(const QString& text, const QStringList& boldWords);

    // The page about mirroring to the brand whose set holds the alias; none for an alias of
    // no brand.
    static std::optional<std::string> brandHelpPage(const std::string& alias);
    // The TV settings path named in the refusal alert, by the Samsung TV's model year.
    static QString settingsPath(const std::optional<std::string>& productCap);

    explicit MainScreenController(QObject* parent = nullptr);
    MainScreenController(Environment environment, QObject* parent);
    ~MainScreenController() override;

    ScreenBinding* screen() const { return screen_; }
    void setScreen(ScreenBinding* screen);

    Content content() const;
    bool showInstallNativePlayer() const { return showInstallNativePlayer_; }
    void setShowInstallNativePlayer(bool value);
    bool showRokuLimitedInstructions() const { return showRokuLimitedInstructions_; }
    void setShowRokuLimitedInstructions(bool value);
    int rokuCurrentPage() const { return rokuCurrentPage_; }
    void setRokuCurrentPage(int page);
    bool isShowingAllowConnectionAlert() const { return isShowingAllowConnectionAlert_; }
    void setIsShowingAllowConnectionAlert(bool value);
    QString rokuStep() const;
    QString rokuTitle() const;
    QString rokuImage() const;
    QString rokuFirstInstruction() const;
    QString rokuSecondInstruction() const;
    bool rokuIsLastPage() const;
    StartDecision* startDecision() const { return startDecision_; }
    // The decision takes this screen's flags, and each change of its flags comes back here.
    void setStartDecision(StartDecision* decision);

    QString applicationName() const;
    bool hasSupportedDevices() const;
    // The menu in order: a {"kind": "device", "device", "title", "icon", "checked"} per
    // supported TV; then, when there are others, {"kind": "separator"}, {"kind": "header",
    // "title": "Other TVs:"} and a {"kind": "other", "alias", "title", "icon"} per other TV.
    QVariantList deviceMenu() const;
    bool hasCurrentDevice() const;
    QString currentDeviceTitle() const;
    QString currentDeviceIcon() const;

    int actionMode() const { return actionMode_; }
    void setActionMode(int mode);
    static QStringList actionModeTitles();

    bool hasStatusLine() const { return statusText().has_value(); }
    QString statusLine() const { return statusText().value_or(QString()); }
    // The mirroring session's line, else the playing file's; none when both are absent.
    std::optional<QString> statusText() const;
    bool isUpdateAvailable() const { return isUpdateAvailable_; }
    // The update link: the click shows the found release, whose window offers its download.
    static QString updateLinkText();

    const std::optional<MirroringErrorAlert>& mirroringErrorAlert() const { return mirroringErrorAlert_; }
    int mirroringErrorAlertId() const { return mirroringErrorAlert_ ? mirroringErrorAlert_->id() : 0; }
    QString errorAlertTitle() const;
    QString errorAlertMessage() const;
    QStringList errorAlertButtons() const;
    bool showConnectionDeniedAlert() const { return showConnectionDeniedAlert_; }
    QString connectionDeniedMessage() const;
    bool showedDeniedAlertOnce() const { return showedDeniedAlertOnce_; }
    const std::optional<std::string>& samsungConnectProductCap() const { return samsungConnectProductCap_; }
    bool showInvalidPinAlert() const;
    // Whether the main content's subscriptions are active.
    bool isMainContentActive() const { return active_; }

    // The walkthrough's buttons: "Previous", "Next" (or "Done" on the last page) and
    // "Cancel".
    Q_INVOKABLE void previousRokuPage();
    Q_INVOKABLE void nextRokuPage();
    Q_INVOKABLE void cancelRokuAccessInstructions();
    // "Done": the walkthrough closes and the channel is checked once more; when it is
    // still missing, the installation help opens.
    Q_INVOKABLE void finishRokuAccessInstructions();

    // What the installation help works with.
    DeviceManagerModel& deviceModel() const { return *environment_.deviceModel; }
    DMRManager* deviceManager() const { return environment_.deviceManager; }
    MirroringEngineModel& engineModel() const { return *environment_.engineModel; }

    // The view came on screen: the main content's appearance when it shows.
    Q_INVOKABLE void appeared();
    // The view goes: every subscription ends.
    Q_INVOKABLE void disappeared();

    // Makes the TV current; a running session stops first and the TV chosen last becomes
    // current once it has.
    void selectDevice(const Device& device);
    Q_INVOKABLE void selectDevice(const QVariant& device);
    // Opens the brand page of the alias in the browser; nothing for an alias of no brand.
    Q_INVOKABLE void openBrandHelpPage(const QString& alias);
    void checkForBulletinIfIdle();
    // The rescan button and "Scan Again".
    Q_INVOKABLE void reloadDevices();
    // "Can't find your TV?".
    Q_INVOKABLE void showDetectionHelp();
    // The update link: a check the user asked for, which shows the release found.
    Q_INVOKABLE void showUpdate();
    // A button of the error alert, by its index in errorAlertButtons; the alert goes.
    Q_INVOKABLE void errorAlertButtonPressed(int index);
    // The error alert went away without a button.
    Q_INVOKABLE void dismissErrorAlert();
    // "Continue" of the refusal alert and of the invalid-pin alert.
    Q_INVOKABLE void continueConnectionDenied();
    Q_INVOKABLE void continueInvalidPin();

    // The handlers of the two notifications (on the main loop).
    void engineErrorReceived(const platform::Notification& notification);
    // The start decision's receiver did not start on the TV of that name: the alert of a
    // playback that failed (as for the engine's codes 101 and 102).
    void receiverLaunchFailed(const QString& deviceName);
    void unauthorizedDeviceReceived(const platform::Notification& notification);

Q_SIGNALS:
    void screenChanged();
    void contentChanged();
    void rokuCurrentPageChanged();
    void isShowingAllowConnectionAlertChanged();
    void startDecisionChanged();
    void devicesChanged();
    void actionModeChanged();
    void statusLineChanged();
    void isUpdateAvailableChanged();
    void mirroringErrorAlertChanged();
    void showConnectionDeniedAlertChanged();
    void showInvalidPinAlertChanged();

private Q_SLOTS:
    // The file model's prompts, while the main content shows.
    void fileInstallPromptChanged();
    void fileRokuPromptChanged();

private:
    // Starts or ends the main content's subscriptions as the content changes.
    void contentMayHaveChanged(Content before);
    void activateMainContent();
    void deactivateMainContent();
    void runAppearanceSteps();
    void selectFirstFireTVIfNone();
    void filePromptChanged(const char* property);
    void setIsUpdateAvailable(bool value);
    void setMirroringErrorAlert(std::optional<MirroringErrorAlert> alert);
    void setShowConnectionDeniedAlert(bool value);
    // Hands the flags to the start decision.
    void pushFlagsToStartDecision();
    void log(const std::string& message) const;
    platform::UserDefaults& defaults() const;
    MirroringSessionControl* engine() const;

    Environment environment_;
    // The standard defaults are looked up when first needed.
    std::function<platform::UserDefaults&()> defaults_;
    ModelTasks tasks_;
    QPointer<ScreenBinding> screen_;
    QPointer<StartDecision> startDecision_;
    bool appeared_ = false;
    bool active_ = false;

    bool showInstallNativePlayer_ = false;
    bool showRokuLimitedInstructions_ = false;
    int rokuCurrentPage_ = 0;
    bool isShowingAllowConnectionAlert_ = false;
    int actionMode_ = MirrorScreen;
    bool isUpdateAvailable_ = false;
    std::optional<std::string> samsungConnectProductCap_;
    std::optional<MirroringErrorAlert> mirroringErrorAlert_;
    bool showConnectionDeniedAlert_ = false;
    bool showedDeniedAlertOnce_ = false;

    // The main content's subscriptions.
    std::vector<QMetaObject::Connection> connections_;
    // False once the controller is gone: answers from the device layer then change nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::NotificationCenter::Registration engineErrors_;
    platform::NotificationCenter::Registration refusals_;
};
