import QtQuick
import QtQuick.Controls
import Tavrimo

// The TVs as a drop-down menu: the label shows the current TV (or "Select a device");
// pressed, a menu of the Fire TVs, the current one checked, then "Other TVs:" with the
// others, which open their brand's page instead of being chosen.
Item {
    id: deviceMenu

    required property QtObject controller

    implicitHeight: label.implicitHeight + 24

    Rectangle {
        objectName: "deviceMenuLabel"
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
            AssetImage {
                objectName: "currentDeviceIcon"
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                name: deviceMenu.controller.currentDeviceIcon
            }
            Text {
                objectName: "currentDeviceTitle"
                anchors.verticalCenter: parent.verticalCenter
                width: label.width - 18 - Theme.captionSize - 2 * label.spacing
                text: deviceMenu.controller.currentDeviceTitle
                color: deviceMenu.controller.hasCurrentDevice ? Theme.primaryText : Theme.secondaryText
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
            objectName: "deviceMenuButton"
            anchors.fill: parent
            onClicked: menu.open()
        }
    }

    Popup {
        id: menu
        objectName: "deviceMenuPopup"
        y: deviceMenu.height
        width: deviceMenu.width
        padding: 4

        contentItem: Column {
            id: menuColumn
            Repeater {
                id: entries
                objectName: "deviceMenuEntries"
                model: deviceMenu.controller.deviceMenu

                // One entry: a TV, the separator or the "Other TVs:" caption.
                delegate: Rectangle {
                    id: entry
                    required property var modelData
                    required property int index
                    readonly property bool isTV: modelData.kind === "device" || modelData.kind === "other"

                    objectName: isTV ? "deviceItem_" + modelData.title : "deviceMenu_" + modelData.kind
                    width: menuColumn.width
                    height: modelData.kind === "separator" ? 1
                          : modelData.kind === "header" ? header.implicitHeight : 26
                    color: modelData.kind === "separator" ? Theme.separator
                         : area.containsMouse ? Theme.cardBackground : "transparent"

                    Text {
                        id: header
                        visible: entry.modelData.kind === "header"
                        leftPadding: 6
                        topPadding: 4
                        text: visible ? entry.modelData.title : ""
                        color: Theme.secondaryText
                        font.pixelSize: Theme.footnoteSize
                    }
                    Row {
                        visible: entry.isTV
                        anchors.verticalCenter: parent.verticalCenter
                        x: 6
                        width: parent.width - 12
                        spacing: 6
                        AssetImage {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16
                            height: 16
                            name: entry.isTV ? entry.modelData.icon : ""
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 16 - (check.visible ? check.width + parent.spacing : 0) - parent.spacing
                            text: entry.isTV ? entry.modelData.title : ""
                            color: Theme.primaryText
                            font.pixelSize: Theme.bodySize
                            fontSizeMode: Text.HorizontalFit
                            minimumPixelSize: Math.round(Theme.bodySize / 2)
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Symbol {
                            id: check
                            objectName: "checkmark"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: entry.modelData.checked === true
                            name: "checkmark"
                            color: Theme.primaryText
                            pointSize: Theme.bodySize
                        }
                    }
                    MouseArea {
                        id: area
                        anchors.fill: parent
                        enabled: entry.isTV
                        hoverEnabled: true
                        onClicked: {
                            // A choice rebuilds the entries, this one too: close first.
                            const data = entry.modelData
                            menu.close()
                            if (data.kind === "device")
                                deviceMenu.controller.selectDevice(data.device)
                            else
                                deviceMenu.controller.openBrandHelpPage(data.alias === undefined ? "" : data.alias)
                        }
                    }
                }
            }
        }
    }
}
