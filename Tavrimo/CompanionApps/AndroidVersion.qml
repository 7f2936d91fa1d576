import QtQuick
import Tavrimo

// Placeholder of AndroidVersion: its title and size; Close and Escape show the main screen.
ScreenPlaceholder {
    objectName: "androidVersion"
    title: "AndroidVersion"
}
