import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The update window's content. Its controller (UpdateWindowController) holds every text
// and takes the answers.
Rectangle {
    id: root
    objectName: "updateWindowContent"

    required property QtObject controller

    implicitWidth: 560
    implicitHeight: layout.implicitHeight + 2 * layout.anchors.margins
    color: "#f4f5f7"

    ColumnLayout {
        id: layout
        anchors.fill: parent
        anchors.margins: 20
        spacing: 14

        RowLayout {
            spacing: 16
            Layout.fillWidth: true

            Image {
                Layout.alignment: Qt.AlignTop
                source: "qrc:/Tavrimo/shell/MenubarIcon.svg"
                sourceSize: Qt.size(64, 64)
                Layout.preferredWidth: 64
                Layout.preferredHeight: 64
            }

            ColumnLayout {
                spacing: 6
                Layout.fillWidth: true

                Text {
                    objectName: "updateTitle"
                    text: root.controller.title
                    font.pixelSize: 17
                    font.bold: true
                    color: "#1d1f23"
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "updateMessage"
                    text: root.controller.message
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: "#1d1f23"
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "updateDetail"
                    visible: text.length > 0
                    text: root.controller.detail
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: "#5b616b"
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }

        Text {
            visible: root.controller.offersUpdate
            text: root.controller.releaseNotesHeading
            font.pixelSize: 13
            font.bold: true
            color: "#1d1f23"
        }

        Rectangle {
            visible: root.controller.offersUpdate
            Layout.fillWidth: true
            Layout.preferredHeight: 200
            color: "#ffffff"
            border.color: "#d0d4da"
            radius: 6

            ScrollView {
                anchors.fill: parent
                anchors.margins: 10
                clip: true
                contentWidth: availableWidth

                // The notes as plain text: no markup is read and nothing is fetched.
                Text {
                    objectName: "releaseNotes"
                    width: parent.width
                    text: root.controller.releaseNotes
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: "#1d1f23"
                    wrapMode: Text.Wrap
                }
            }
        }

        RowLayout {
            spacing: 8
            Layout.fillWidth: true

            Button {
                objectName: "skipThisVersionButton"
                visible: root.controller.offersUpdate
                text: root.controller.skipThisVersionText
                onClicked: root.controller.skipThisVersion()
            }
            Item {
                Layout.fillWidth: true
            }
            Button {
                objectName: "remindMeLaterButton"
                visible: root.controller.offersUpdate
                text: root.controller.remindMeLaterText
                onClicked: root.controller.remindMeLater()
            }
            Button {
                objectName: "downloadUpdateButton"
                visible: root.controller.offersUpdate
                highlighted: true
                text: root.controller.downloadUpdateText
                onClicked: root.controller.downloadUpdate()
            }
            Button {
                objectName: "okButton"
                visible: !root.controller.offersUpdate
                highlighted: true
                text: root.controller.okText
                onClicked: root.controller.acknowledge()
            }
        }
    }
}
