import QtQuick
import QtQuick.Layouts
import Tavrimo
import Tavrimo.CompanionApps

// A companion-application screen: the heading with the application's name, the QR code of
// the store page in the room left, the instruction, and Close (Escape) centred.
FocusScope {
    id: view

    required property ScreenBinding screen
    property alias platform: controller.platform

    focus: true
    Keys.onEscapePressed: event => {
        view.screen.showMain()
        event.accepted = true
    }

    CompanionAppController {
        id: controller
        objectName: "companionAppController"
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 0

        Text {
            objectName: "title"
            Layout.fillWidth: true
            Layout.bottomMargin: 12
            text: controller.title
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: Theme.primaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        QRCodeImage {
            objectName: "qrCode"
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: controller.storeAddress
        }
        Text {
            objectName: "instruction"
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: controller.instruction
            font.pixelSize: 12
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        BrandButton {
            objectName: "closeButton"
            Layout.preferredWidth: 100
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 12
            text: qsTranslate("Localizable", "Close")
            onClicked: view.screen.showMain()
        }
    }
}
