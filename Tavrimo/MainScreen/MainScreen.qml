import QtQuick
import Tavrimo

// Placeholder of MainScreen: its title and size. The root view hands it the shared models
// of the device manager, the mirroring engine and the file playback.
ScreenPlaceholder {
    objectName: "main"
    title: "MainScreen"
    closes: false

    required property QtObject deviceManager
    required property QtObject mirroringEngine
    required property QtObject playVideoFile
}
