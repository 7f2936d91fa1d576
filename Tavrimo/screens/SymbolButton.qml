import QtQuick
import QtQuick.Templates as T
import Tavrimo

// A plain button that is one symbol of the set: no frame, no highlight; dimmed while pressed.
T.AbstractButton {
    id: button

    property alias symbol: image.name
    property alias color: image.color
    property alias pointSize: image.pointSize
    property alias bold: image.bold

    padding: 0
    focusPolicy: Qt.NoFocus
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding

    contentItem: Symbol {
        id: image
        color: Theme.secondaryText
        pointSize: 16
        opacity: button.pressed ? 0.5 : (button.enabled ? 1 : 0.4)
    }
}
