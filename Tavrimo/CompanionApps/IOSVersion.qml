import QtQuick
import Tavrimo

// Placeholder of IOSVersion: its title and size; Close and Escape show the main screen.
ScreenPlaceholder {
    objectName: "iOSVersion"
    title: "IOSVersion"
}
