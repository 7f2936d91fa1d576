import QtQuick
import QtQuick.Templates as T
import Tavrimo

// The screens' filled button: white text (and an optional symbol before it) on the brand
// colour, 38 high, a capsule. Dimmed while pressed or disabled.
T.Button {
    id: button

    // A symbol of the set shown before the text ("arrow.clockwise"); none when empty.
    property string symbol: ""

    implicitWidth: Math.max(implicitBackgroundWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: 38
    leftPadding: 12
    rightPadding: 12
    font.pixelSize: Theme.bodySize
    font.weight: Font.Medium

    // The button sizes its content item to the room inside its padding; the row stands
    // centred in it.
    contentItem: Item {
        // From the label's own width, not the row's, which the room given limits.
        implicitWidth: label.implicitWidth + (button.symbol !== "" ? button.font.pixelSize + row.spacing : 0)
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                visible: button.symbol !== ""
                name: button.symbol
                color: Theme.brandTextColor
                pointSize: button.font.pixelSize
            }
            Text {
                id: label
                objectName: "label"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, button.availableWidth - (button.symbol !== "" ? button.font.pixelSize + row.spacing : 0))
                text: button.text
                font: button.font
                color: Theme.brandTextColor
                elide: Text.ElideRight
            }
        }
    }

    background: Rectangle {
        implicitWidth: 38
        radius: height / 2
        color: Theme.brandColor
        opacity: !button.enabled ? 0.4 : (button.down ? 0.8 : 1)
    }
}
