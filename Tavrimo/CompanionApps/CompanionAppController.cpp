/*
 * Turns one platform value into the heading, the instruction and the store address of a companion
 * screen. All three are computed together by update(), from the constructor and on each write of
 * the platform, so the getters only hand out stored strings.
 */
#include "Tavrimo/CompanionApps/CompanionAppController.h"

#include "Tavrimo/runtime/LocalizedString.h"
#include "platform/AppDelegate.h"
#include "platform/UserDefaults.h"

CompanionAppController::CompanionAppController(QObject* parent) : QObject(parent) { update(); }

void CompanionAppController::setPlatform(Platform platform)
{
    // The platform is stored first because update() reads it, and changed() goes out last so that
    // bindings read the new texts.
    platform_ = platform;
    update();
    emit changed();
}

void CompanionAppController::update()
{
    const bool android = platform_ == Android;
    const QString title = android ? LocalizedString::tr("Download %@ for your Android phone or tablet", "DownloadAndroidApp")
                                  : LocalizedString::tr("Download %@ for your iPhone or iPad", "DownloadiOSApp");
    // The name goes in after the lookup, so that translations keep the placeholder.
    title_ = LocalizedString::format(title, platform::AppDelegate::applicationName());
    instruction_ = android ? LocalizedString::tr("Scan this QR Code on your Android", "CrossSellAndroid")
                           : LocalizedString::tr("Scan this QR Code with your iPhone camera", "CrossSellIOS");
    const std::string stored =
        platform::UserDefaults::standardUserDefaults().stringForKey(android ? kAndroidStoreKey : kIOSStoreKey);
    // An empty stored address counts as unset and gives way to the platform's default page.
    storeAddress_ = QString::fromStdString(stored.empty() ? std::string(android ? kAndroidStoreDefault : kIOSStoreDefault)
                                                          : stored);
}
