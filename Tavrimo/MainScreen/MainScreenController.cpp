/*
 * Holds the state of the main screen: which content shows, the TV menu and choice, the action
 * mode, the status line and the alerts. Two flags decide the content, and contentMayHaveChanged()
 * starts or ends the main content's subscriptions when it comes or goes. Models and services come
 * through an environment whose gaps are filled at construction. While the main content is active,
 * engine notifications become alerts and the file model's requests become help screens. Flags are
 * mirrored both ways with an attached StartDecision, and answers from other threads are posted to
 * the main loop.
 */
#include "Tavrimo/MainScreen/MainScreenController.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "KRVNDLNA/facade/KorvaneTV.h"
#include "Tavrimo/Bulletin/BulletinChecker.h"
#include "Tavrimo/MirrorScreen/StartDecision.h"
#include "Tavrimo/PlayVideoFile/PlayVideoFileModelAdapter.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/MirrorScreenModel.h"
#include "Tavrimo/models/MirroringEngineModel.h"
#include "Tavrimo/runtime/AppDelegateProtocol.h"
#include "Tavrimo/runtime/LocalizedString.h"
#include "Tavrimo/runtime/ScreenBinding.h"
#include "Tavrimo/runtime/UrlOpener.h"
#include "Tavrimo/screens/ScreenKit.h"
#include "engine/CaptureEngine.h"
#include "engine/DMRManager.h"
#include "engine/MirroringSessionControl.h"
#include "platform/AppDelegate.h"
#include "platform/GivenOrOwn.h"
#include "platform/UserDefaults.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// A static inside the function exists from its first use, whatever the order in which other
// statics are initialised. While it is empty, the public constructor takes the application's
// environment.
std::optional<MainScreenController::Environment>& configuredEnvironment()
{
    static std::optional<MainScreenController::Environment> environment;
    return environment;
}

// Every empty member: the application's own.
MainScreenController::Environment completed(MainScreenController::Environment environment)
{
    // ScreenKit is asked only when at least one model is missing, and a model that was given is
    // kept.
    if (!environment.deviceModel || !environment.engineModel || !environment.mirrorScreenModel ||
        !environment.playModel) {
        const ScreenKit::Models models = ScreenKit::models();
        environment.deviceModel = environment.deviceModel ? environment.deviceModel : models.deviceManager;
        environment.engineModel = environment.engineModel ? environment.engineModel : models.mirroringEngine;
        environment.mirrorScreenModel = environment.mirrorScreenModel ? environment.mirrorScreenModel : models.mirrorScreen;
        environment.playModel = environment.playModel ? environment.playModel : static_cast<QObject*>(models.playVideoFile);
    }
    if (!environment.engine) {
        environment.engine = &ScreenKit::applicationEngine;
    }
    if (!environment.reloadDevices) {
        environment.reloadDevices = &KorvaneTV::reloadDevices;
    }
    if (!environment.checkForBulletin) {
        environment.checkForBulletin = [](ScreenBinding* screen) { BulletinChecker::shared().checkForBulletin(screen); };
    }
    if (!environment.notificationCenter) {
        environment.notificationCenter = &platform::NotificationCenter::defaultCenter();
    }
    if (!environment.log) {
        environment.log = [](const std::string& message) { KRVNObjCTools::log(message); };
    }
    if (!environment.usesScreenCastPortal) {
        environment.usesScreenCastPortal = [] { return CaptureEngine::usesScreenCastPortal(); };
    }
    // The device manager is left as given and may be null, so its users check it. The user
    // defaults and the main loop are dealt with in the constructor.
    return environment;
}

MainScreenController::Environment applicationEnvironment()
{
    MainScreenController::Environment environment;
    // The manager is the one member set here because completed() does not fill it.
    environment.deviceManager = &DMRManager::sharedInstance();
    return environment;
}

// The brand pages, by the brand the family table gives an alias.
struct BrandPage {
    KRVNReceiverFamily::Brand brand;
    const char* page;
};
// A brand without a row has no help page, and its menu entry then opens nothing.
constexpr BrandPage kBrandPages[] = {
    {KRVNReceiverFamily::Brand::Samsung, "https://www.korvane.tv/mirror/samsung-tv/"},
    {KRVNReceiverFamily::Brand::LG, "https://www.korvane.tv/mirror/lg-tv/"},
    {KRVNReceiverFamily::Brand::Chromecast, "https://www.korvane.tv/mirror/chromecast/"},
    {KRVNReceiverFamily::Brand::Roku, "https://www.korvane.tv/mirror/roku/"},
    {KRVNReceiverFamily::Brand::Sony, "https://www.korvane.tv/mirror/sony-tv/"},
    {KRVNReceiverFamily::Brand::Philips, "https://www.korvane.tv/mirror/philips-tv/"},
    {KRVNReceiverFamily::Brand::FireTV, "https://www.korvane.tv/mirror/fire-tv/"},
    {KRVNReceiverFamily::Brand::Panasonic, "https://www.korvane.tv/mirror/panasonic-tv/"},
    {KRVNReceiverFamily::Brand::Arcelik, "https://www.korvane.tv/mirror/arcelik-tv/"},
    {KRVNReceiverFamily::Brand::Hisense, "https://www.korvane.tv/mirror/hisense-tv/"},
    {KRVNReceiverFamily::Brand::TCL, "https://www.korvane.tv/mirror/tcl-tv/"},
    {KRVNReceiverFamily::Brand::Sharp, "https://www.korvane.tv/mirror/sharp-tv/"},
    {KRVNReceiverFamily::Brand::Toshiba, "https://www.korvane.tv/mirror/toshiba-tv/"},
};

} // namespace

void MainScreenController::setEnvironment(std::optional<Environment> environment)
{
    // Only controllers made later are affected, since each keeps its own environment. An empty
    // value brings back the application's.
    configuredEnvironment() = std::move(environment);
}

std::optional<std::string> MainScreenController::brandHelpPage(const std::string& alias)
{
    // The alias is reduced to its brand first, so aliases of one brand share a page.
    const KRVNReceiverFamily::Brand brand = KRVNReceiverFamily::traitsOf(alias).brand;
    for (const BrandPage& entry : kBrandPages) {
        if (entry.brand == brand) {
            return std::string(entry.page);
        }
    }
    return std::nullopt;
}

QString MainScreenController::settingsPath(const std::optional<std::string>& productCap)
{
    if (!productCap) {
        return {};
    }
    // The year mark may stand anywhere in the text, and the first test that matches wins. A
    // capability with "Y2015" gives the Multimedia Device Manager path; one with "Y2018", or with
    // no year at all, falls through to the last path.
    const auto contains = [&](const char* mark) { return productCap->find(mark) != std::string::npos; };
    const char* comment = "Onboard_DevicesViewController";
    if (contains("Y2012") || contains("Y2013")) {
        return LocalizedString::tr("Network > AllShare Settings > Content Sharing", comment);
    }
    if (contains("Y2014")) {
        return LocalizedString::tr("Network > Multimedia Device Settings", comment);
    }
    if (contains("Y2015")) {
        return LocalizedString::tr("Network > Multimedia Device Manager", comment);
    }
    if (contains("Y2016")) {
        return LocalizedString::tr("Network > Expert Settings > Mobile Device Manager > Mobile Device List", comment);
    }
    return LocalizedString::tr("General > External Device Manager > Device Connection Manager > Device List", comment);
}

MainScreenController::MainScreenController(QObject* parent)
    : MainScreenController(configuredEnvironment() ? *configuredEnvironment() : applicationEnvironment(), parent)
{
}

// The defaults and the task loop are built from the completed member, not from the moved
// parameter, so environment_ has to be declared before them.
MainScreenController::MainScreenController(Environment environment, QObject* parent)
    : QObject(parent),
      environment_(completed(std::move(environment))),
      defaults_(platform::givenOrOwn(environment_.userDefaults, &platform::UserDefaults::standardUserDefaults)),
      tasks_(environment_.mainLoop)
{
    DeviceManagerModel* devices = environment_.deviceModel;
    // The menu and its label follow the lists and the current TV whether or not the main
    // content shows; the automatic choice is one of the main content's subscriptions.
    connect(devices, &DeviceManagerModel::supportedDevicesChanged, this, &MainScreenController::devicesChanged);
    connect(devices, &DeviceManagerModel::otherDevicesChanged, this, &MainScreenController::devicesChanged);
    connect(devices, &DeviceManagerModel::currentDeviceChanged, this, &MainScreenController::devicesChanged);
    // A change of the current TV is announced for the status line as well as for the menu.
    connect(devices, &DeviceManagerModel::currentDeviceChanged, this, &MainScreenController::statusLineChanged);
    connect(devices, &DeviceManagerModel::showInvalidPinAlertChanged, this,
            &MainScreenController::showInvalidPinAlertChanged);
    MirroringEngineModel* engineModel = environment_.engineModel;
    connect(engineModel, &MirroringEngineModel::mirroringStateChanged, this, &MainScreenController::statusLineChanged);
    connect(engineModel, &MirroringEngineModel::mirroringDurationChanged, this,
            &MainScreenController::statusLineChanged);
    // The file model is known here only as a QObject, so its property and notify signal are looked
    // up by name. A model without them is simply not followed.
    QObject* playModel = environment_.playModel;
    const QMetaObject* meta = playModel->metaObject();
    const int statusIndex = meta->indexOfProperty("playbackStatusText");
    if (statusIndex >= 0 && meta->property(statusIndex).hasNotifySignal()) {
        // Relays the model's signal directly to this object's signal; both are given as
        // meta-methods because the model's type is not known here.
        connect(playModel, meta->property(statusIndex).notifySignal(), this,
                metaObject()->method(metaObject()->indexOfSignal("statusLineChanged()")));
    }
}

MainScreenController::~MainScreenController()
{
    *alive_ = false;
    // Answers still waiting on the main loop check the flag lowered above and leave this object
    // alone. The observers that call into it end here.
    deactivateMainContent();
}

void MainScreenController::setScreen(ScreenBinding* screen)
{
    if (screen_ == screen) {
        return;
    }
    if (screen_) {
        // The former binding must no longer trigger the appearance steps.
        disconnect(screen_, nullptr, this, nullptr);
    }
    screen_ = screen;
    if (screen_) {
        // Showing the widget again repeats the steps without registering anything twice, and only
        // while the main content is active.
        connect(screen_, &ScreenBinding::shownAgain, this, [this] {
            if (active_) {
                runAppearanceSteps();
            }
        });
    }
    Q_EMIT screenChanged();
}

// --- Content ---

MainScreenController::Content MainScreenController::content() const
{
    // The walkthrough outranks the installation help. With both flags up it shows first, and
    // lowering its flag then uncovers the help.
    if (showRokuLimitedInstructions_) {
        return RokuWalkthrough;
    }
    if (showInstallNativePlayer_) {
        return InstallHelp;
    }
    return MainContent;
}

void MainScreenController::setShowInstallNativePlayer(bool value)
{
    // This check also ends the round trip with StartDecision: the value pushed there comes back
    // through its change signal and is found equal.
    if (value == showInstallNativePlayer_) {
        return;
    }
    // The old content has to be taken before the flag changes, since content() is computed from
    // the flags.
    const Content before = content();
    showInstallNativePlayer_ = value;
    contentMayHaveChanged(before);
}

void MainScreenController::setShowRokuLimitedInstructions(bool value)
{
    if (value == showRokuLimitedInstructions_) {
        return;
    }
    const Content before = content();
    showRokuLimitedInstructions_ = value;
    contentMayHaveChanged(before);
}

void MainScreenController::setRokuCurrentPage(int page)
{
    if (page == rokuCurrentPage_) {
        return;
    }
    rokuCurrentPage_ = page;
    Q_EMIT rokuCurrentPageChanged();
}

void MainScreenController::setIsShowingAllowConnectionAlert(bool value)
{
    if (value == isShowingAllowConnectionAlert_) {
        return;
    }
    isShowingAllowConnectionAlert_ = value;
    // This flag does not affect content(), so it is pushed here rather than through
    // contentMayHaveChanged().
    pushFlagsToStartDecision();
    Q_EMIT isShowingAllowConnectionAlertChanged();
}

void MainScreenController::setStartDecision(StartDecision* decision)
{
    if (decision == startDecision_) {
        return;
    }
    if (startDecision_) {
        disconnect(startDecision_, nullptr, this, nullptr);
    }
    startDecision_ = decision;
    if (decision) {
        // The controller's flags overwrite those of the new decision. Pushing before connecting
        // keeps these first changes from coming back.
        pushFlagsToStartDecision();
        connect(decision, &StartDecision::showInstallNativePlayerChanged, this,
                [this, decision] { setShowInstallNativePlayer(decision->showInstallNativePlayer()); });
        connect(decision, &StartDecision::showRokuLimitedInstructionsChanged, this,
                [this, decision] { setShowRokuLimitedInstructions(decision->showRokuLimitedInstructions()); });
        connect(decision, &StartDecision::isShowingAllowConnectionAlertChanged, this,
                [this, decision] { setIsShowingAllowConnectionAlert(decision->isShowingAllowConnectionAlert()); });
        connect(decision, &StartDecision::receiverLaunchFailed, this, &MainScreenController::receiverLaunchFailed);
    }
    Q_EMIT startDecisionChanged();
}

void MainScreenController::pushFlagsToStartDecision()
{
    // All three flags are sent each time; without a decision there is nothing to do.
    if (StartDecision* decision = startDecision_) {
        decision->setShowInstallNativePlayer(showInstallNativePlayer_);
        decision->setShowRokuLimitedInstructions(showRokuLimitedInstructions_);
        decision->setIsShowingAllowConnectionAlert(isShowingAllowConnectionAlert_);
    }
}

void MainScreenController::contentMayHaveChanged(Content before)
{
    // StartDecision gets the flags before the view is told, so handlers of contentChanged find
    // both sides in step.
    pushFlagsToStartDecision();
    const Content now = content();
    if (now == RokuWalkthrough && before != RokuWalkthrough) {
        // The walkthrough always starts on its first page.
        setRokuCurrentPage(0);
    }
    // Sent for each flag change, even when the visible content stays the same, as when the
    // installation flag rises under the walkthrough.
    Q_EMIT contentChanged();
    // Before the screen has appeared no subscriptions start; appeared() looks at the content then.
    if (!appeared_ || now == before) {
        return;
    }
    // A change between the walkthrough and the installation help takes neither branch, because the
    // main content is inactive in both.
    if (now == MainContent) {
        activateMainContent();
    } else if (before == MainContent) {
        deactivateMainContent();
    }
}

void MainScreenController::appeared()
{
    // A repeated call must not run the activation again.
    if (appeared_) {
        return;
    }
    appeared_ = true;
    if (content() == MainContent) {
        activateMainContent();
    }
}

void MainScreenController::disappeared()
{
    // The content flags are kept, so the next appearance resumes with the same content.
    appeared_ = false;
    deactivateMainContent();
}

void MainScreenController::activateMainContent()
{
    if (active_) {
        return;
    }
    // Set before the steps below, because selectFirstFireTVIfNone() does nothing while the main
    // content is inactive.
    active_ = true;
    platform::NotificationCenter& center = *environment_.notificationCenter;
    // Handlers run on the main loop, and never once the registration has ended, which is
    // where the controller goes too.
    engineErrors_ = center.addObserver(
        kEngineErrorNotification, [this](const platform::Notification& notification) { engineErrorReceived(notification); },
        platform::NotificationCenter::Delivery::MainLoop);
    refusals_ = center.addObserver(
        kUnauthorizedNotification,
        [this](const platform::Notification& notification) { unauthorizedDeviceReceived(notification); },
        platform::NotificationCenter::Delivery::MainLoop);

    // These connections are kept in a list so that they can end with the main content, while those
    // made in the constructor last as long as the controller.
    connections_.push_back(connect(environment_.deviceModel, &DeviceManagerModel::supportedDevicesChanged, this,
                                   &MainScreenController::selectFirstFireTVIfNone));
    QObject* playModel = environment_.playModel;
    const QMetaObject* meta = playModel->metaObject();
    // Each pair joins a request flag of the file model to the slot that answers it. The slots are
    // found by their written signature, so renaming one means changing the text here too.
    for (const auto& [property, slot] : {std::pair{"showInstallNativePlayer", "fileInstallPromptChanged()"},
                                         std::pair{"showRokuLimitedInstructions", "fileRokuPromptChanged()"}}) {
        const int index = meta->indexOfProperty(property);
        // A property that is missing or has no notify signal is skipped.
        if (index >= 0 && meta->property(index).hasNotifySignal()) {
            connections_.push_back(connect(playModel, meta->property(index).notifySignal(), this,
                                           metaObject()->method(metaObject()->indexOfSlot(slot))));
        }
    }
    if (AppDelegateProtocol* delegate = AppDelegateProtocol::current()) {
        connections_.push_back(connect(delegate, &AppDelegateProtocol::isUpdateAvailableChanged, this,
                                       [this](bool available) { setIsUpdateAvailable(available); }));
    }
    // The subscriptions report later changes only, so the present state is read once here. TVs
    // found before activation would otherwise not be chosen.
    runAppearanceSteps();
    selectFirstFireTVIfNone();
}

void MainScreenController::deactivateMainContent()
{
    if (!active_) {
        return;
    }
    active_ = false;
    // Ending the registrations stops engine errors and refusals from raising alerts while other
    // content shows.
    engineErrors_.reset();
    refusals_.reset();
    // Each connection is ended by its handle. Disconnecting the device model as a whole would also
    // cut the lasting menu updates, which use the same signals.
    for (const auto& connection : connections_) {
        disconnect(connection);
    }
    connections_.clear();
}

void MainScreenController::runAppearanceSteps()
{
    environment_.engineModel->refreshDisplays();
    environment_.engineModel->refreshWindows();
    // Any stored number other than PlayVideoFile selects mirroring, so an unknown value cannot
    // reach the view.
    setActionMode(defaults().integerForKey(kActionModeKey) == PlayVideoFile ? PlayVideoFile : MirrorScreen);
    checkForBulletinIfIdle();
    AppDelegateProtocol* delegate = AppDelegateProtocol::current();
    // Without a delegate no update is offered.
    setIsUpdateAvailable(delegate && delegate->isUpdateAvailable());
}

void MainScreenController::fileInstallPromptChanged() { filePromptChanged("showInstallNativePlayer"); }

void MainScreenController::fileRokuPromptChanged() { filePromptChanged("showRokuLimitedInstructions"); }

void MainScreenController::filePromptChanged(const char* property)
{
    QObject* playModel = environment_.playModel;
    // Lowering the flag below can send the same change signal again; that second call finds the
    // flag false and stops here.
    if (!active_ || !playModel->property(property).toBool()) {
        return;
    }
    // The file model asks; the main screen shows the help and lowers the model's flag.
    playModel->setProperty(property, false);
    // Wrapping one side in a string compares the characters rather than the addresses of two
    // literals.
    if (property == std::string("showInstallNativePlayer")) {
        setShowInstallNativePlayer(true);
    } else {
        setShowRokuLimitedInstructions(true);
    }
}

// --- The Roku walkthrough ---

const std::vector<MainScreenController::RokuAccessPage>& MainScreenController::rokuAccessPages()
{
    // Each bold text must occur exactly in its instruction, and so must their translations,
    // because styledInstruction() searches for it as written.
    static const std::vector<RokuAccessPage> pages = {
        {"Open Settings", "Press Home on your Roku remote.", "Home", "Then, Go to Settings > System.",
         "Settings > System."},
        {"Navigation", "Navigate to Advanced System Settings.", "Advanced System Settings.",
         "Then to Control by Mobile Apps.", "Control by Mobile Apps."},
        {"Enable Access", "Set Network Access to Enabled.", "Enabled.", "Select \u2018Yes, allow\u2019 Enabled access",
         "\u2018Yes, allow\u2019"},
    };
    return pages;
}

QString MainScreenController::styledInstruction(const QString& text, const QStringList& boldWords)
{
    // One mark per character says whether it is bold, so overlapping words merge into one run. In
    // "Press Home on your Roku remote." the word "Home" marks characters 6 to 9.
    std::vector<bool> bold(static_cast<size_t>(text.size()), false);
    for (const QString& word : boldWords) {
        if (word.isEmpty()) {
            continue;
        }
        // Only the first occurrence is marked, and case matters. A word that is not found gives
        // -1, and the loop below does not run.
        const qsizetype at = text.indexOf(word);
        for (qsizetype i = at; at >= 0 && i < at + word.size(); ++i) {
            bold[static_cast<size_t>(i)] = true;
        }
    }
    // Escaped piece by piece: a translation's text never becomes markup.
    QString styled;
    bool inBold = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A tag is written only where the mark changes, so neighbouring bold characters share one
        // pair.
        if (bold[static_cast<size_t>(i)] != inBold) {
            inBold = !inBold;
            styled += inBold ? QStringLiteral("<b>") : QStringLiteral("</b>");
        }
        styled += QString(text[i]).toHtmlEscaped();
    }
    // A run that reaches the end of the text is closed here, as with "Settings > System." on the
    // first page.
    if (inBold) {
        styled += QStringLiteral("</b>");
    }
    return styled;
}

namespace {

// The index is clamped because setRokuCurrentPage() takes any number: 7 gives the third page and
// -1 the first.
const MainScreenController::RokuAccessPage& pageAt(int index)
{
    const auto& pages = MainScreenController::rokuAccessPages();
    return pages[static_cast<size_t>(std::clamp<int>(index, 0, static_cast<int>(pages.size()) - 1))];
}

QString rokuText(const char* english) { return LocalizedString::tr(english, "RokuAccess"); }

} // namespace

QString MainScreenController::rokuStep() const
{
    // Pages count from 0 inside and from 1 on screen, so the first of three reads "STEP 1/3".
    return LocalizedString::format(rokuText("STEP %d/%d"), rokuCurrentPage_ + 1,
                                   static_cast<int>(rokuAccessPages().size()));
}

QString MainScreenController::rokuTitle() const { return rokuText(pageAt(rokuCurrentPage_).title); }

QString MainScreenController::rokuImage() const
{
    // Image names count from 1: page 0 uses "rokuInstructionImage1".
    return QStringLiteral("rokuInstructionImage") + QString::number(rokuCurrentPage_ + 1);
}

QString MainScreenController::rokuFirstInstruction() const
{
    const RokuAccessPage& page = pageAt(rokuCurrentPage_);
    // The sentence and its bold part are both translated before the search, so that they can match
    // in any language.
    return styledInstruction(rokuText(page.firstInstruction), {rokuText(page.firstBold)});
}

QString MainScreenController::rokuSecondInstruction() const
{
    const RokuAccessPage& page = pageAt(rokuCurrentPage_);
    return styledInstruction(rokuText(page.secondInstruction), {rokuText(page.secondBold)});
}

bool MainScreenController::rokuIsLastPage() const
{
    return rokuCurrentPage_ >= static_cast<int>(rokuAccessPages().size()) - 1;
}

void MainScreenController::previousRokuPage()
{
    if (rokuCurrentPage_ > 0) {
        setRokuCurrentPage(rokuCurrentPage_ - 1);
    }
}

void MainScreenController::nextRokuPage()
{
    // On the last page the button ends the walkthrough instead of moving on.
    if (rokuIsLastPage()) {
        finishRokuAccessInstructions();
    } else {
        setRokuCurrentPage(rokuCurrentPage_ + 1);
    }
}

void MainScreenController::cancelRokuAccessInstructions()
{
    setShowRokuLimitedInstructions(false);
    // The flag is lowered first, then the page goes back to the start for the next time.
    setRokuCurrentPage(0);
}

void MainScreenController::finishRokuAccessInstructions()
{
    // The walkthrough closes at once, without waiting for the answer below. If the player turns
    // out to be missing, the installation help comes up afterwards.
    cancelRokuAccessInstructions();
    DMRManager* manager = environment_.deviceManager;
    const Device device = manager ? manager->currentDevice() : nullptr;
    if (!device) {
        return;
    }
    // The answer may come on any thread; the screen changes on the main loop only.
    platform::MainLoop* loop = &tasks_.loop();
    // The callback itself uses only what it captured, the loop and the flag. The controller is
    // touched later, on the main loop, and only if the flag says it still exists. An installed
    // player needs no further step.
    manager->isNativePlayerInstalledOnDevice(device, [this, loop, alive = alive_](bool installed) {
        loop->post([this, alive, installed] {
            if (*alive && !installed) {
                setShowInstallNativePlayer(true);
            }
        });
    });
}

// --- Devices ---

QString MainScreenController::applicationName() const
{
    return QString::fromStdString(platform::AppDelegate::applicationName());
}

bool MainScreenController::hasSupportedDevices() const { return !environment_.deviceModel->supportedDevices().empty(); }

QVariantList MainScreenController::deviceMenu() const
{
    const DeviceManagerModel& model = *environment_.deviceModel;
    const Device current = model.currentDevice();
    QVariantList menu;
    for (const Device& device : model.supportedDevices()) {
        // The check mark compares identifiers rather than pointers, so two objects for the same TV
        // count as one.
        menu.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("device")},
                                {QStringLiteral("device"), DeviceManagerModel::valueOf(device)},
                                {QStringLiteral("title"), model.displayName(device)},
                                {QStringLiteral("icon"), model.iconName(device)},
                                {QStringLiteral("checked"), current && device && current->uuid() == device->uuid()}});
    }
    const auto others = model.otherDevices();
    // The separator and header appear only when an entry follows them.
    if (!others.empty()) {
        menu.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("separator")}});
        menu.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("header")},
                                {QStringLiteral("title"), LocalizedString::tr("Other TVs:")}});
        for (const Device& device : others) {
            const auto alias = device ? device->alias() : std::nullopt;
            // These entries carry the alias, which openBrandHelpPage() takes, in place of a device
            // value. Without an alias the value is invalid.
            menu.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("other")},
                                    {QStringLiteral("alias"), alias ? QVariant(QString::fromStdString(*alias)) : QVariant()},
                                    {QStringLiteral("title"), model.displayName(device)},
                                    {QStringLiteral("icon"), model.iconName(device)}});
        }
    }
    return menu;
}

bool MainScreenController::hasCurrentDevice() const { return environment_.deviceModel->currentDevice() != nullptr; }

QString MainScreenController::currentDeviceTitle() const
{
    const Device current = environment_.deviceModel->currentDevice();
    return current ? environment_.deviceModel->displayName(current) : LocalizedString::tr("Select a device");
}

QString MainScreenController::currentDeviceIcon() const
{
    const Device current = environment_.deviceModel->currentDevice();
    return current ? environment_.deviceModel->iconName(current) : QStringLiteral("tv");
}

void MainScreenController::selectDevice(const Device& device)
{
    DMRManager* manager = environment_.deviceManager;
    if (!manager) {
        return;
    }
    const auto alias = device ? device->alias() : std::nullopt;
    log("Choose the TV \"" + (device ? device->friendlyName().value_or("") : std::string()) + "\" (" +
        alias.value_or("") + ")");
    // Choosing such a TV lets the denied alert show once more, and keeps the capability from which
    // connectionDeniedMessage() picks the settings path.
    if (KRVNReceiverFamily::traitsOf(alias).showsAllowConnectionAlert) {
        samsungConnectProductCap_ = device->productCap();
        showedDeniedAlertOnce_ = false;
    }
    MirroringSessionControl* engine = this->engine();
    // A session in progress is stopped first, and the current TV changes only when the stop has
    // completed. With no engine, or an idle one, the change is immediate.
    if (engine && engine->currentState() != MirroringEngineStateIdle) {
        // The engine keeps one completion: the TV chosen last wins. The choice outlives
        // this screen, as the device manager does.
        platform::MainLoop* loop = &tasks_.loop();
        engine->stopMirroringWithCompletionBlock([loop, manager, device] {
            loop->post([manager, device] { manager->setCurrentDevice(device); });
        });
        return;
    }
    manager->setCurrentDevice(device);
}

void MainScreenController::selectDevice(const QVariant& device)
{
    // A value that holds no device is ignored.
    if (const Device chosen = DeviceManagerModel::deviceFrom(device)) {
        selectDevice(chosen);
    }
}

void MainScreenController::selectFirstFireTVIfNone()
{
    const DeviceManagerModel& model = *environment_.deviceModel;
    const auto supported = model.supportedDevices();
    // This runs on activation and on each change of the supported list, so a TV that is already
    // current must not be replaced.
    if (!active_ || model.currentDevice() || supported.empty()) {
        return;
    }
    // The front of the list is taken, whatever its family, and goes through selectDevice() like a
    // choice from the menu.
    selectDevice(supported.front());
}

void MainScreenController::openBrandHelpPage(const QString& alias)
{
    if (alias.isEmpty()) {
        return;
    }
    // An alias whose brand has no page opens nothing.
    if (const auto page = brandHelpPage(alias.toStdString())) {
        UrlOpener::shared().openURL(*page);
    }
}

void MainScreenController::reloadDevices() { environment_.reloadDevices(); }

void MainScreenController::showDetectionHelp()
{
    if (screen_) {
        screen_->assign(WidgetScreen::TVDetectionHelp);
    }
}

void MainScreenController::checkForBulletinIfIdle()
{
    MirroringSessionControl* engine = this->engine();
    // A missing engine is treated like a busy one: no bulletin is fetched.
    if (!engine || engine->currentState() != MirroringEngineStateIdle) {
        return;
    }
    // A model without this property gives an invalid value, which reads as not playing.
    if (environment_.playModel->property("isPlayingFile").toBool()) {
        return;
    }
    environment_.checkForBulletin(screen_);
}

// --- Mode, status line, update link ---

void MainScreenController::setActionMode(int mode)
{
    // The number may come from the view or from storage, so anything unknown becomes MirrorScreen
    // before it is compared or stored.
    const int value = mode == PlayVideoFile ? PlayVideoFile : MirrorScreen;
    if (value == actionMode_) {
        return;
    }
    actionMode_ = value;
    // Stored before the signal, so that runAppearanceSteps() reads the same mode the next time.
    defaults().setInteger(kActionModeKey, value);
    Q_EMIT actionModeChanged();
}

QStringList MainScreenController::actionModeTitles()
{
    return {LocalizedString::tr("Mirror Screen"), LocalizedString::tr("Play Video File")};
}

std::optional<QString> MainScreenController::statusText() const
{
    // Mirroring comes first; the file playback text is used only when mirroring has none.
    if (auto mirroring = environment_.mirrorScreenModel->statusText()) {
        return mirroring;
    }
    const QVariant file = environment_.playModel->property("playbackStatusText");
    // An invalid or null value means there is no status line at all, which differs from an empty
    // text.
    if (file.isValid() && !file.isNull()) {
        return file.toString();
    }
    return std::nullopt;
}

void MainScreenController::setIsUpdateAvailable(bool value)
{
    if (value == isUpdateAvailable_) {
        return;
    }
    isUpdateAvailable_ = value;
    Q_EMIT isUpdateAvailableChanged();
}

QString MainScreenController::updateLinkText()
{
    return LocalizedString::tr("Update available — click to see it and download it");
}

void MainScreenController::showUpdate()
{
    AppDelegateProtocol* delegate = AppDelegateProtocol::current();
    // Without a delegate that has an updater the click has no effect.
    if (delegate && delegate->hasUpdater()) {
        delegate->checkForUpdates();
    }
}

// --- Alerts ---

void MainScreenController::engineErrorReceived(const platform::Notification& notification)
{
    const nlohmann::json& info = notification.userInfo;
    // The payload may be something other than an object, so the lookup is guarded here and the
    // type tested again before the code is used.
    const auto code = info.is_object() ? info.find("ErrorCode") : info.end();
    if (!info.is_object() || code == info.end() || !code->is_number()) {
        log("WARNING: MirroringEngine error without any code");
        return;
    }
    long long value = 0;
    if (code->is_number_float()) {
        const double number = code->get<double>();
        // Converting a double outside the integer's range is undefined, so it is clamped first:
        // 106.0 becomes 106 and 1e20 becomes 10 to the power 15. Infinity and NaN become 0.
        value = std::isfinite(number) ? static_cast<long long>(std::clamp(number, -1e15, 1e15)) : 0;
    } else if (code->is_number_unsigned()) {
        // Capped at 2 to the power 62, because a larger unsigned number could turn negative in the
        // signed type.
        value = static_cast<long long>(std::min<unsigned long long>(code->get<unsigned long long>(), 1ULL << 62));
    } else {
        value = code->get<long long>();
    }
    // This name stays unless there is a manager, a current TV and a friendly name for it.
    QString deviceName = QString::fromUtf8(kNoDeviceName);
    if (DMRManager* manager = environment_.deviceManager) {
        if (const Device current = manager->currentDevice()) {
            if (const auto name = current->friendlyName()) {
                deviceName = QString::fromStdString(*name);
            }
        }
    }
    if (value == 106) {
        log("MirroringEngine ERROR with code 106. Show the Screen Recording permission request.");
    }
    // The portal is asked about only for code 106, as the other codes do not depend on it.
    const bool throughPortal = value == 106 && environment_.usesScreenCastPortal();
    // A code without an alert leaves whatever alert is already up unchanged.
    if (auto alert = MirroringErrorAlert::forErrorCode(value, deviceName, applicationName(), throughPortal)) {
        setMirroringErrorAlert(std::move(alert));
    }
}

void MainScreenController::receiverLaunchFailed(const QString& deviceName)
{
    // The session never started: the alert of a playback that failed at its start.
    log("The receiver application on " + deviceName.toStdString() + " did not start. Show the start failure alert.");
    setMirroringErrorAlert(MirroringErrorAlert(MirroringErrorAlert::PlaybackFailed,
                                               deviceName.isEmpty() ? QString::fromUtf8(kNoDeviceName) : deviceName,
                                               applicationName()));
}

void MainScreenController::unauthorizedDeviceReceived(const platform::Notification& notification)
{
    const nlohmann::json& info = notification.userInfo;
    if (!info.is_object()) {
        return;
    }
    const auto code = info.find("ErrorCode");
    // Only 401 counts as a refusal. Reading the number as a double accepts both 401 and 401.0.
    if (code == info.end() || !code->is_number() || code->get<double>() != 401) {
        return;
    }
    // A TV may report its refusal repeatedly. The first report shows the alert and later ones are
    // only logged, until selectDevice() clears the mark.
    if (showedDeniedAlertOnce_) {
        log("Denied notification already shown. Ignore!");
        return;
    }
    showedDeniedAlertOnce_ = true;
    const auto name = info.find("DeviceFriendlyName");
    // The name is used for the log only, so a missing one, or one that is not text, becomes empty.
    const std::string friendlyName = name != info.end() && name->is_string() ? name->get<std::string>() : std::string();
    log("Denied/ Closed connection on the device [" + friendlyName + "]");
    // The request to allow the connection is taken down before the refusal is shown, so that the
    // two alerts do not overlap. StartDecision is told as well.
    setIsShowingAllowConnectionAlert(false);
    setShowConnectionDeniedAlert(true);
    environment_.reloadDevices();
}

QString MainScreenController::errorAlertTitle() const
{
    return mirroringErrorAlert_ ? mirroringErrorAlert_->title() : QString();
}

QString MainScreenController::errorAlertMessage() const
{
    return mirroringErrorAlert_ ? mirroringErrorAlert_->message() : QString();
}

QStringList MainScreenController::errorAlertButtons() const
{
    return mirroringErrorAlert_ ? mirroringErrorAlert_->buttons() : QStringList();
}

void MainScreenController::errorAlertButtonPressed(int index)
{
    if (!mirroringErrorAlert_) {
        return;
    }
    // The page is read before the alert is cleared, since the alert holds the buttons. A button
    // without a page only closes the alert.
    const auto page = mirroringErrorAlert_->pageOfButton(index);
    setMirroringErrorAlert(std::nullopt);
    if (page) {
        UrlOpener::shared().openURL(*page);
    }
}

void MainScreenController::dismissErrorAlert() { setMirroringErrorAlert(std::nullopt); }

void MainScreenController::setMirroringErrorAlert(std::optional<MirroringErrorAlert> alert)
{
    // A new alert replaces the one showing; an empty value closes it. The signal goes out each
    // time, without comparing.
    mirroringErrorAlert_ = std::move(alert);
    Q_EMIT mirroringErrorAlertChanged();
}

QString MainScreenController::connectionDeniedMessage() const
{
    // The path is that of the last chosen TV with an allow alert, not necessarily the current one.
    // A capability with "Y2014" makes the message read 'Settings > Network > Multimedia Device
    // Settings'.
    return LocalizedString::format(
        LocalizedString::tr(
            "* If you have denied the permission on your TV by mistake, you can easily fix it. Using your TV Remote, go "
            "to 'Settings > %@', select the device with “Denied” and select “Allow”.\n\n*  If you do not see any "
            "devices with “Denied”, click “Continue” in the app, start mirroring again, and make sure to allow the "
            "connection on your TV.\n\nNote: If the permission is denied, screen mirroring will not work!",
            "MirroringScreenVC"),
        settingsPath(samsungConnectProductCap_));
}

void MainScreenController::setShowConnectionDeniedAlert(bool value)
{
    if (value == showConnectionDeniedAlert_) {
        return;
    }
    showConnectionDeniedAlert_ = value;
    Q_EMIT showConnectionDeniedAlertChanged();
}

// Closing the alert does not clear showedDeniedAlertOnce_, so further refusals stay quiet until
// such a TV is chosen again.
void MainScreenController::continueConnectionDenied() { setShowConnectionDeniedAlert(false); }

// The flag lives in the device model, whose change signal the constructor passes on.
bool MainScreenController::showInvalidPinAlert() const { return environment_.deviceModel->showInvalidPinAlert(); }

void MainScreenController::continueInvalidPin() { environment_.deviceModel->setShowInvalidPinAlert(false); }

// --- Helpers ---

void MainScreenController::log(const std::string& message) const
{
    environment_.log(message);
}

platform::UserDefaults& MainScreenController::defaults() const
{
    return defaults_();
}

// The engine is asked for at each use rather than kept, and may be null, so callers check it.
MirroringSessionControl* MainScreenController::engine() const { return environment_.engine(); }
