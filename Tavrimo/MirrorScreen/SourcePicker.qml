import QtQuick
import QtQuick.Controls
import Tavrimo

// The choice of the display or window to mirror: a row with the captured source's symbol
// and name and a chevron; pressed, a menu of the displays, then "Apps:" and the windows,
// the captured one checked. The controller reads both lists again when the picker shows.
Item {
    id: picker

    required property QtObject controller

    implicitHeight: label.implicitHeight + 24

    Component.onCompleted: controller.pickerAppeared()

    Rectangle {
        objectName: "pickerLabel"
        anchors.fill: parent
        radius: 8
        color: Theme.controlBackground
        border.width: 1
        border.color: Theme.separator

        Row {
            id: label
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 6
            Symbol {
                objectName: "pickerSymbol"
                anchors.verticalCenter: parent.verticalCenter
                name: picker.controller.pickerSymbol
                color: Theme.primaryText
                pointSize: Theme.bodySize
            }
            Text {
                objectName: "pickerName"
                anchors.verticalCenter: parent.verticalCenter
                width: label.width - 2 * (Theme.bodySize + label.spacing)
                text: picker.controller.capturedSourceName
                color: Theme.primaryText
                font.pixelSize: Theme.bodySize
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron.down"
                color: Theme.secondaryText
                pointSize: Theme.captionSize
            }
        }

        MouseArea {
            objectName: "pickerButton"
            anchors.fill: parent
            onClicked: {
                picker.controller.pickerAppeared()
                menu.open()
            }
        }
    }

    Popup {
        id: menu
        objectName: "sourceMenu"
        y: picker.height
        width: picker.width
        padding: 4

        contentItem: Column {
            id: menuColumn
            Repeater {
                objectName: "sourceMenuItems"
                model: picker.controller.sourceMenu

                // One entry: a display or window item, the separator or the "Apps:" header.
                delegate: Rectangle {
                    id: entry
                    required property var modelData
                    readonly property bool isSource: modelData.kind === "display" || modelData.kind === "window"
                    readonly property bool checked: modelData.checked === true

                    objectName: isSource ? "menuItem_" + modelData.kind + "_" + modelData.id : "menu_" + modelData.kind
                    width: menuColumn.width
                    height: modelData.kind === "separator" ? 1
                          : modelData.kind === "header" ? header.implicitHeight : 24
                    color: modelData.kind === "separator" ? Theme.separator
                         : area.containsMouse ? Theme.cardBackground : "transparent"

                    Text {
                        id: header
                        visible: entry.modelData.kind === "header"
                        leftPadding: 6
                        topPadding: 4
                        text: visible ? entry.modelData.name : ""
                        color: Theme.secondaryText
                        font.pixelSize: Theme.footnoteSize
                    }
                    Row {
                        visible: entry.isSource
                        anchors.verticalCenter: parent.verticalCenter
                        x: 6
                        spacing: 6
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16
                            height: 16
                            visible: entry.modelData.kind === "display"
                            name: "display"
                            color: Theme.primaryText
                            pointSize: 16
                        }
                        Image {
                            objectName: "windowIcon"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16
                            height: 16
                            visible: entry.modelData.kind === "window" && entry.modelData.hasIcon === true
                            source: visible ? entry.modelData.icon : ""
                            sourceSize: Qt.size(16, 16)
                            cache: false
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: entry.isSource ? entry.modelData.name : ""
                            color: Theme.primaryText
                            font.pixelSize: Theme.bodySize
                        }
                        Symbol {
                            objectName: "checkmark"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: entry.checked
                            name: "checkmark"
                            color: Theme.primaryText
                            pointSize: Theme.bodySize
                        }
                    }
                    MouseArea {
                        id: area
                        anchors.fill: parent
                        enabled: entry.isSource
                        hoverEnabled: true
                        onClicked: {
                            // The choice rebuilds the entries, this one too: close first.
                            const kind = entry.modelData.kind
                            const id = entry.modelData.id
                            menu.close()
                            if (kind === "display")
                                picker.controller.selectDisplay(id)
                            else
                                picker.controller.selectWindow(id)
                        }
                    }
                }
            }
        }
    }
}
