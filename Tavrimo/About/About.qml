import QtQuick
import Tavrimo

// Placeholder of About: its title and size; Close and Escape show the main screen.
ScreenPlaceholder {
    objectName: "about"
    title: "About"
}
