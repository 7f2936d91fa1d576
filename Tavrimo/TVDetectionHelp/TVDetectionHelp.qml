import QtQuick
import Tavrimo

// Placeholder of TVDetectionHelp: its title and size; Close and Escape show the main screen.
ScreenPlaceholder {
    objectName: "tvDetectionHelp"
    title: "TVDetectionHelp"
}
