import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrimo

// The main content's alerts, each over the whole screen while the controller's flag holds:
// the engine's error, the TV's refusal and the wrong pairing pin. Every button closes its
// alert; Escape dismisses the error alert.
Item {
    id: alerts

    required property QtObject controller

    // An alert: its title, a message that scrolls when long, and its buttons (the first is
    // the default one, Return presses it).
    component AlertBox: Popup {
        id: box

        property string title
        property string message
        property var buttons: []
        signal buttonPressed(int index)
        signal escaped()

        parent: alerts
        anchors.centerIn: parent
        width: alerts.width - 16
        modal: true
        dim: true
        closePolicy: Popup.NoAutoClose
        padding: 14
        focus: true

        background: Rectangle {
            radius: 10
            color: Theme.controlBackground
            border.color: Theme.separator
        }

        contentItem: ColumnLayout {
            spacing: 8
            Keys.onReturnPressed: box.buttonPressed(0)
            Keys.onEnterPressed: box.buttonPressed(0)
            Keys.onEscapePressed: box.escaped()

            Text {
                objectName: "alertTitle"
                Layout.fillWidth: true
                text: box.title
                color: Theme.primaryText
                font.pixelSize: Theme.bodySize
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Flickable {
                id: scroller
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(messageText.implicitHeight, alerts.height - 150)
                contentHeight: messageText.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {
                    policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }
                Text {
                    id: messageText
                    objectName: "alertMessage"
                    width: scroller.width - 8
                    text: box.message
                    color: Theme.primaryText
                    font.pixelSize: Theme.captionSize
                    wrapMode: Text.Wrap
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: box.buttons
                    delegate: BrandButton {
                        required property int index
                        required property string modelData
                        objectName: "alertButton_" + modelData
                        Layout.fillWidth: true
                        implicitHeight: 30
                        text: modelData
                        onClicked: box.buttonPressed(index)
                    }
                }
            }
        }
    }

    AlertBox {
        objectName: "errorAlert"
        visible: alerts.controller.mirroringErrorAlert !== 0
        title: alerts.controller.errorAlertTitle
        message: alerts.controller.errorAlertMessage
        buttons: alerts.controller.errorAlertButtons
        onButtonPressed: index => alerts.controller.errorAlertButtonPressed(index)
        onEscaped: alerts.controller.dismissErrorAlert()
    }

    AlertBox {
        objectName: "connectionDeniedAlert"
        visible: alerts.controller.showConnectionDeniedAlert
        title: qsTranslate("Localizable", "Please give the permission on your TV!")
        message: alerts.controller.connectionDeniedMessage
        buttons: [qsTranslate("Localizable", "Continue")]
        onButtonPressed: alerts.controller.continueConnectionDenied()
    }

    AlertBox {
        objectName: "invalidPinAlert"
        visible: alerts.controller.showInvalidPinAlert
        title: qsTranslate("Localizable", "Invalid Pin")
        message: qsTranslate("Localizable", "Retry to connect to your TV with the valid pin that will be displayed on the TV.")
        buttons: [qsTranslate("Localizable", "Continue")]
        onButtonPressed: alerts.controller.continueInvalidPin()
    }
}
