import QtQuick
import Tavrimo.CompanionApps

// The companion application for Android phones and tablets.
CompanionAppView {
    objectName: "androidVersion"
    platform: CompanionAppController.Android
}
