/*
 * Thin forwarding calls that give the application one place to reach the log, the bundle, the
 * kernel version and its data directory.
 */
#include "KRVNCommon/KRVNObjCTools.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/SystemVersion.h"

void KRVNObjCTools::log(const std::string& message)
{
    const KRVNLogSender sender = KRVNLogClass<KRVNObjCTools>();
    _KRVNLog(&sender, message, false);
}

std::string KRVNObjCTools::applicationName()
{
    const auto name = platform::Bundle::infoString("CFBundleName");
    return name && !name->empty() ? *name : "Plenvora";
}

StreamRect KRVNObjCTools::fitAndCenter(const StreamRect& picture, const StreamRect& inBox, bool allowUpscale)
{
    // The flag comes first in fitAndCenterRect but last here.
    return fitAndCenterRect(allowUpscale, picture, inBox);
}

std::string KRVNObjCTools::macOSVersion() { return "Linux " + platform::SystemVersion::current().text(); }

std::optional<std::string> KRVNObjCTools::systemProfileInfo() { return platform::AppDelegate::systemProfileInfo(); }

std::optional<std::string> KRVNObjCTools::applicationSupportDirectory()
{
    // The folder follows the application name, so without a "CFBundleName" it ends in
    // KorvaneTV/Plenvora.
    return platform::AppDelegate::applicationSupportDirectoryNamed(applicationName());
}
