import QtQuick
import Tavrimo

// Placeholder of Support: its title and size; Close and Escape show the main screen.
ScreenPlaceholder {
    objectName: "support"
    title: "Support"
}
