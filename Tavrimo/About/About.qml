import QtQuick
import QtQuick.Layouts
import QtQuick.Controls as C
import QtQuick.Templates as T
import Tavrimo
import Tavrimo.About

// The about screen: the program's picture, its name, the version line with the copy
// button, the copyright notice, and Close (Escape) back to the main screen.
FocusScope {
    id: about
    objectName: "about"

    required property ScreenBinding screen

    focus: true
    Keys.onEscapePressed: event => {
        about.screen.showMain()
        event.accepted = true
    }

    AboutController {
        id: controller
        objectName: "aboutController"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 0

        Picture {
            objectName: "aboutBox"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 120
            source: "qrc:/Tavrimo/About/AboutBox.svg"
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 8
            implicitHeight: 1
            color: Theme.separator
        }
        Text {
            objectName: "appName"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            text: controller.appName
            font.pixelSize: 16
            font.bold: true
            color: Theme.primaryText
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 2
            spacing: 4
            Text {
                objectName: "versionString"
                text: controller.versionString
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
            }
            T.AbstractButton {
                id: copyButton
                objectName: "copyButton"
                implicitWidth: 12
                implicitHeight: 12
                focusPolicy: Qt.NoFocus
                opacity: pressed ? 0.3 : 0.5
                contentItem: Picture {
                    source: "qrc:/Tavrimo/About/content_copy.svg"
                }
                property string toolTipText: qsTranslate("Localizable", "Copy version info")
                hoverEnabled: true
                C.ToolTip.visible: hovered
                C.ToolTip.text: toolTipText
                onClicked: controller.copyVersionInfo()
            }
        }
        Text {
            objectName: "copyrightString"
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: controller.copyrightString
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 10
            Item { Layout.fillWidth: true }
            BrandButton {
                objectName: "closeButton"
                Layout.preferredWidth: 100
                text: qsTranslate("Localizable", "Close")
                onClicked: about.screen.showMain()
            }
        }
    }
}
