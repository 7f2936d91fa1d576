/*
 * Chooses the installation help for the current TV and carries out its buttons. Nothing is cached:
 * each property works out its value from the main screen when read, and textsChanged tells QML to
 * read again. The buttons act through the main screen's device manager and flags, so without a
 * main screen those actions do nothing, while the store page still opens.
 */
#include "Tavrimo/MainScreen/InstallHelpController.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/MirroringEngineModel.h"
#include "Tavrimo/runtime/LocalizedString.h"
#include "Tavrimo/runtime/UrlOpener.h"
#include "engine/DMRManager.h"

namespace {

constexpr const char* kComment = "NativePlayerInstallationInstructions";

QString help(const char* english) { return LocalizedString::tr(english, kComment); }

// Both conditions must hold; a Samsung TV without a product capability counts as any other TV.
// textsFor() and appeared() share this test, so that the help listing manual steps goes with no
// installation request.
bool isY2018Samsung(const std::optional<std::string>& alias, const std::optional<std::string>& productCap)
{
    return KRVNReceiverFamily::traitsOf(alias).installHelp == KRVNReceiverFamily::InstallHelp::Samsung && productCap &&
           productCap->find("Y2018") != std::string::npos;
}

} // namespace

InstallHelpController::Texts InstallHelpController::textsFor(const std::optional<std::string>& alias,
                                                              const std::optional<std::string>& productCap)
{
    const auto kind = KRVNReceiverFamily::traitsOf(alias).installHelp;
    if (kind == KRVNReceiverFamily::InstallHelp::Roku) {
        return {help("Please add the channel \"Caldrenne\" on your Roku device."),
                help("The installation page should be shown now on the TV.\nPlease complete the installation using your "
                     "remote control, then continue.\n\nOr, you can install it directly via your Roku account."),
                true};
    }
    if (kind == KRVNReceiverFamily::InstallHelp::FireTV) {
        return {help("Install the KorvaneTV Receiver App on your FireTV device"),
                help("1. On your Fire TV device, search for \"korvanetv\".\n\n2. Select the \"KorvaneTV Mirroring "
                     "Receiver\" App and click on \"Download\".\n\n3. After installation, click on \"Open\".\n\n4. Wait "
                     "for a few seconds."),
                false};
    }
    if (isY2018Samsung(alias, productCap)) {
        return {help("Please install our player app \"KorvaneTV\" on your TV."),
                help("1. On your Samsung TV's Apps Store, search for \"KorvaneTV\".\n\n2. Select the \"KorvaneTV\" App "
                     "and click on \"Install\".\n\n3. After the installation is complete, run the app on your TV.\n\n4. "
                     "Click \"Continue\" below."),
                false};
    }
    // The general help, also for a Samsung TV of another year and when there is no current TV.
    return {help("Please install our player app \"KorvaneTV\" on your TV."),
            help("The installation page should be shown now on the TV.\nPlease complete the installation using your "
                 "remote control, then continue."),
            false};
}

void InstallHelpController::setMainScreen(MainScreenController* screen)
{
    if (screen == mainScreen_) {
        return;
    }
    // The guarded pointer is null if the former screen was destroyed, and Qt has then already
    // dropped its connections.
    if (mainScreen_) {
        disconnect(mainScreen_, nullptr, this, nullptr);
    }
    mainScreen_ = screen;
    if (screen) {
        // The main screen also emits devicesChanged when the current TV changes, which is what the
        // texts depend on.
        connect(screen, &MainScreenController::devicesChanged, this, &InstallHelpController::textsChanged);
    }
    Q_EMIT textsChanged();
}

MainScreenController::Device InstallHelpController::currentDevice() const
{
    return mainScreen_ ? mainScreen_->deviceModel().currentDevice() : nullptr;
}

InstallHelpController::Texts InstallHelpController::texts() const
{
    const auto device = currentDevice();
    return device ? textsFor(device->alias(), device->productCap()) : textsFor(std::nullopt, std::nullopt);
}

bool InstallHelpController::showsSkip() const
{
    DMRManager* manager = mainScreen_ ? mainScreen_->deviceManager() : nullptr;
    if (!manager) {
        return false;
    }
    const auto device = manager->currentDevice();
    // Either need hides Skip: a TV that can do without the player but requires a connection does
    // not offer it.
    return !manager->isNativePlayerRequiredForDevice(device) && !manager->isConnectionRequiredForDevice(device);
}

void InstallHelpController::appeared()
{
    DMRManager* manager = mainScreen_ ? mainScreen_->deviceManager() : nullptr;
    const auto device = currentDevice();
    // The request goes out only with a manager and a current TV, and not where the user installs
    // the app by hand.
    if (!manager || !device || isY2018Samsung(device->alias(), device->productCap())) {
        return;
    }
    manager->requestNativePlayerInstallationOnDevice(device);
}

void InstallHelpController::installInBrowser() { UrlOpener::shared().openURL(kRokuChannelStorePage); }

void InstallHelpController::continueWithInstallation()
{
    if (mainScreen_) {
        // Lowering the flag returns the screen to its main content, unless the Roku walkthrough is
        // also up.
        mainScreen_->setShowInstallNativePlayer(false);
    }
}

void InstallHelpController::skip()
{
    DMRManager* manager = mainScreen_ ? mainScreen_->deviceManager() : nullptr;
    const auto device = manager ? manager->currentDevice() : nullptr;
    // A device here implies a manager, and a manager implies a main screen, so the calls below
    // need no further checks.
    if (!device) {
        return;
    }
    manager->disableNativePlayerOnDevice(device);
    // Closing the help before mirroring starts lets a visible main screen register its engine
    // error handlers again, so that a failure of this start can be reported.
    mainScreen_->setShowInstallNativePlayer(false);
    mainScreen_->engineModel().startMirroring(device);
}
