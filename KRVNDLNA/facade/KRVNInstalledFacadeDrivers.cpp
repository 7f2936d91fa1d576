#include "KRVNDLNA/facade/KRVNInstalledFacadeDrivers.h"

#include "KRVNDLNA/Opencast/ChromecastController.h"
#include "KRVNDLNA/Opencast/ChromecastDevice.h"

void KRVNInstalledFacadeDrivers::chromecastSetAppID(const std::string& appID)
{
    ChromecastController::sharedInstance()->setAppID(appID);
}

void KRVNInstalledFacadeDrivers::chromecastScanChromecastDevices()
{
    ChromecastController::sharedInstance()->scanChromecastDevices();
}

void KRVNInstalledFacadeDrivers::chromecastStopScanningChromecastDevices()
{
    ChromecastController::sharedInstance()->stopScanningChromecastDevices();
}

void KRVNInstalledFacadeDrivers::chromecastPause()
{
    ChromecastController::sharedInstance()->pause();
}

void KRVNInstalledFacadeDrivers::chromecastSeekToPosition(double seconds)
{
    ChromecastController::sharedInstance()->seekToPosition(seconds);
}

void KRVNInstalledFacadeDrivers::chromecastDisconnect(const Device& device)
{
    // The device's own controller.
    const auto cast = std::dynamic_pointer_cast<ChromecastDevice>(device);
    const auto controller = cast ? cast->controller() : nullptr;
    (controller ? controller : ChromecastController::sharedInstance())->disconnect();
}

void KRVNInstalledFacadeDrivers::chromecastStop()
{
    ChromecastController::sharedInstance()->stop();
}
