import QtQuick
import Tavrimo.CompanionApps

// The companion application for iPhone and iPad.
CompanionAppView {
    objectName: "iOSVersion"
    platform: CompanionAppController.IOS
}
