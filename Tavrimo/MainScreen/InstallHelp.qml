import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tavrimo
import Tavrimo.MainScreen

// The receiver installation help in place of the main screen's content: the texts for the
// current TV, "Install in Browser" for a Roku, "Continue" (Return) and, where the TV can
// do without its receiver, "Skip". Every text may shrink to 0.6 of its size.
FocusScope {
    id: help
    objectName: "installHelp"

    required property MainScreenController mainScreen
    property InstallHelpController controller: InstallHelpController {
        mainScreen: help.mainScreen
    }

    focus: true
    Component.onCompleted: controller.appeared()
    Keys.onReturnPressed: controller.continueWithInstallation()
    Keys.onEnterPressed: controller.continueWithInstallation()

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        Text {
            objectName: "installTitle"
            Layout.fillWidth: true
            text: help.controller.title
            color: Theme.primaryText
            font.pixelSize: 20
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            fontSizeMode: Text.Fit
            minimumPixelSize: 12
            Layout.maximumHeight: 3 * 26
        }
        Text {
            objectName: "installMessage"
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: help.controller.message
            color: Theme.primaryText
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Item { Layout.fillHeight: true }
        AssetImage {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 80
            Layout.preferredHeight: 80
            Layout.minimumHeight: 0
            Layout.fillHeight: true
            Layout.maximumHeight: 80
            name: "info-blue"
        }
        Item { Layout.fillHeight: true }
        T.AbstractButton {
            objectName: "installInBrowserButton"
            Layout.alignment: Qt.AlignHCenter
            visible: help.controller.showsInstallInBrowser
            implicitWidth: browserRow.implicitWidth + 32
            implicitHeight: browserRow.implicitHeight + 16
            focusPolicy: Qt.NoFocus
            onClicked: help.controller.installInBrowser()
            background: Rectangle {
                radius: 16
                color: Theme.controlBackground
                border.width: 1
                border.color: Theme.separator
            }
            contentItem: Item {
                Row {
                    id: browserRow
                    anchors.centerIn: parent
                    spacing: 6
                    AssetImage {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20
                        height: 12
                        visible: exists
                        name: "installinBrowserIcon"
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTranslate("Localizable", "Install in Browser")
                        color: Theme.primaryText
                        font.pixelSize: Theme.bodySize
                    }
                }
            }
        }
        Item { Layout.fillHeight: true; Layout.minimumHeight: 6 }
        BrandButton {
            objectName: "continueButton"
            Layout.fillWidth: true
            text: qsTranslate("Localizable", "Continue")
            onClicked: help.controller.continueWithInstallation()
        }
        T.AbstractButton {
            objectName: "skipButton"
            Layout.fillWidth: true
            Layout.topMargin: 6
            visible: help.controller.showsSkip
            implicitHeight: skipText.implicitHeight + 4
            focusPolicy: Qt.NoFocus
            onClicked: help.controller.skip()
            contentItem: Text {
                id: skipText
                text: qsTranslate("Localizable", "Skip")
                color: Theme.brandColor
                font.pixelSize: Theme.captionSize
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
