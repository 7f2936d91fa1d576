import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrimo

// A modal alert over the panel: a title, a message, what the alert adds under it (a text
// field), and its buttons in a row, the last one the default. It is open while `presented`
// holds; closed any other way (one of its buttons, Escape) it reports dismissed() so that
// the owner clears the flag that presents it. The keys go back to the item that had them
// before it opened (Return presses the screen's default button again).
Popup {
    id: alert

    property bool presented: false
    property string title
    property string message
    // What lies between the message and the buttons.
    default property alias content: extra.data
    // The buttons, left to right.
    property alias buttons: buttonRow.data

    signal dismissed()

    property Item focusBefore: null

    parent: Overlay.overlay
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    width: parent ? Math.min(parent.width - 24, 300) : 300
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 16

    onPresentedChanged: presented ? open() : close()
    Component.onCompleted: if (presented) open()
    onAboutToShow: focusBefore = parent ? parent.Window.activeFocusItem : null
    onClosed: {
        if (focusBefore)
            focusBefore.forceActiveFocus()
        focusBefore = null
        if (presented)
            dismissed()
    }

    background: Rectangle {
        radius: 10
        color: Theme.controlBackground
        border.width: 1
        border.color: Theme.cardOutline
    }

    contentItem: ColumnLayout {
        spacing: 10
        Text {
            objectName: "alertTitle"
            Layout.fillWidth: true
            text: alert.title
            color: Theme.primaryText
            font.pixelSize: Theme.bodySize
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        Text {
            objectName: "alertMessage"
            Layout.fillWidth: true
            text: alert.message
            color: Theme.primaryText
            font.pixelSize: Theme.captionSize
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        ColumnLayout {
            id: extra
            Layout.fillWidth: true
            visible: children.length > 0
        }
        RowLayout {
            id: buttonRow
            Layout.fillWidth: true
            spacing: 8
        }
    }
}
