import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrimo
import Tavrimo.MirrorScreen
import Tavrimo.Models

// The main screen's mirroring content: the source picker, the sound switch and the
// start/stop button, or, when the screen may not be read, the request for the permission
// (the desktop's screen-sharing dialog on Wayland, an X11 session elsewhere); over either, the start decision's alerts. Every decision is the controller's.
// The main screen binds its flags to the decision's showInstallNativePlayer,
// showRokuLimitedInstructions and isShowingAllowConnectionAlert.
FocusScope {
    id: screen
    objectName: "mirrorScreen"

    property MirrorScreenController controller: MirrorScreenController {}
    readonly property QtObject engine: MirroringEngineModel
    readonly property StartDecision decision: controller.decision

    implicitHeight: screen.controller.hasScreenRecordingPermission ? controls.implicitHeight
                                                                   : permission.implicitHeight

    ColumnLayout {
        id: permission
        objectName: "permissionLayout"
        anchors.fill: parent
        visible: !screen.controller.hasScreenRecordingPermission
        spacing: 12

        Item { Layout.fillHeight: true }
        Symbol {
            Layout.alignment: Qt.AlignHCenter
            name: "rectangle.dashed.badge.record"
            color: Theme.secondaryText
            pointSize: 32
        }
        Text {
            objectName: "permissionText"
            Layout.fillWidth: true
            text: screen.controller.permissionText
            color: Theme.secondaryText
            font.pixelSize: Theme.captionSize
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        BrandButton {
            objectName: "grantPermissionButton"
            Layout.fillWidth: true
            text: "Grant Permission"
            onClicked: screen.controller.grantPermission()
        }
        Item { Layout.fillHeight: true }
    }

    ColumnLayout {
        id: controls
        objectName: "mirrorControls"
        anchors.fill: parent
        visible: screen.controller.hasScreenRecordingPermission
        spacing: 8
        onVisibleChanged: if (visible) screen.controller.controlsAppeared()

        SourcePicker {
            objectName: "sourcePicker"
            Layout.fillWidth: true
            controller: screen.controller
        }
        Text {
            objectName: "pickerHint"
            Layout.fillWidth: true
            text: "Choose which display or app to mirror on your TV."
            color: Theme.secondaryText
            font.pixelSize: Theme.captionSize
            wrapMode: Text.WordWrap
        }
        // The text on the sound takes the room of the space above the switch, and sits close
        // under it: the fullest main screen (a status line, the update link) has no more.
        Item { implicitHeight: 2; visible: !soundServerText.visible }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Switch {
                    objectName: "soundSwitch"
                    text: "Enable Sound on TV"
                    font.pixelSize: Theme.bodySize
                    checked: screen.engine.isAudioEnabled
                    enabled: screen.controller.isSoundSwitchEnabled
                    onToggled: screen.engine.isAudioEnabled = checked
                }
                Item { Layout.fillWidth: true }
            }
            Text {
                id: soundServerText
                objectName: "soundServerText"
                Layout.fillWidth: true
                visible: text !== ""
                text: screen.controller.soundServerText
                color: Theme.secondaryText
                font.pixelSize: Theme.captionSize
                wrapMode: Text.WordWrap
            }
        }
        Item { Layout.fillHeight: true; Layout.minimumHeight: 4 }
        BusyIndicator {
            objectName: "progressIndicator"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredHeight: 38
            visible: screen.controller.showsProgress
            running: visible
        }
        BrandButton {
            objectName: "startStopButton"
            Layout.fillWidth: true
            visible: !screen.controller.showsProgress
            text: screen.controller.startStopTitle
            enabled: screen.controller.canStartOrStop
            onClicked: screen.controller.startOrStopMirroring()
        }
    }

    // The TV has to accept this computer: Continue asks again.
    AlertDialog {
        objectName: "allowConnectionAlert"
        presented: screen.decision.isShowingAllowConnectionAlert
        title: "Allow Connection with TV"
        message: "Please use the Samsung TV Remote Control to allow the connection from this app."
        onDismissed: screen.decision.isShowingAllowConnectionAlert = false
        buttons: BrandButton {
            objectName: "allowConnectionContinueButton"
            Layout.fillWidth: true
            text: "Continue"
            onClicked: screen.decision.continueAllowConnection()
        }
    }

    // A Samsung TV that keeps waiting for the viewer to accept this computer.
    AlertDialog {
        objectName: "samsungTransitioningAlert"
        presented: screen.decision.showSamsungTransitioningAlert
        title: "Allow Connection with TV"
        message: screen.decision.samsungTransitioningMessage
        onDismissed: screen.decision.showSamsungTransitioningAlert = false
        buttons: BrandButton {
            objectName: "samsungTransitioningContinueButton"
            Layout.fillWidth: true
            text: "Continue"
            onClicked: screen.decision.continueSamsungTransitioning()
        }
    }

    // The pin the TV shows while it pairs.
    AlertDialog {
        id: pinAlert
        objectName: "pinAlert"
        presented: screen.decision.showingPinAlert
        title: "Enter pairing pin"
        message: "Please enter the pairing pin displayed on your TV and click 'Connect'"
        onDismissed: screen.decision.showingPinAlert = false
        onOpened: pinField.forceActiveFocus()

        TextField {
            id: pinField
            objectName: "pinField"
            Layout.fillWidth: true
            placeholderText: "Enter Pin"
            font.pixelSize: Theme.bodySize
            text: screen.decision.pinInput
            onTextEdited: screen.decision.pinInput = text
            onAccepted: if (screen.decision.canConnectPin) screen.decision.connectPin()
        }
        buttons: [
            Button {
                objectName: "pinCancelButton"
                Layout.fillWidth: true
                text: "Cancel"
                font.pixelSize: Theme.bodySize
                onClicked: screen.decision.cancelPin()
            },
            BrandButton {
                objectName: "pinConnectButton"
                Layout.fillWidth: true
                text: "Connect"
                enabled: screen.decision.canConnectPin
                onClicked: screen.decision.connectPin()
            }
        ]
    }

    // The default button: Return presses it.
    Keys.onReturnPressed: if (controls.visible && !screen.controller.showsProgress && screen.controller.canStartOrStop)
                              screen.controller.startOrStopMirroring()
    Keys.onEnterPressed: if (controls.visible && !screen.controller.showsProgress && screen.controller.canStartOrStop)
                             screen.controller.startOrStopMirroring()
    focus: true
}
