import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavrimo
import Tavrimo.MirrorScreen
import Tavrimo.Models

// The main screen's mirroring content: the source picker, the sound switch and the
// start/stop button, or, when the display cannot be read, the request to run in an X11
// session. Every decision is the controller's.
Item {
    id: screen
    objectName: "mirrorScreen"

    property MirrorScreenController controller: MirrorScreenController {}
    // The main screen's flags, bound both ways: the start decision raises them to open the
    // receiver installation help, the Roku walkthrough or the allow-connection alert.
    property bool showInstallNativePlayer: false
    property bool showRokuLimitedInstructions: false
    property bool isShowingAllowConnectionAlert: false
    readonly property QtObject engine: MirroringEngineModel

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
            text: "To mirror your screen, the app needs to read your X11 display. Please run it in an X11 session (native Wayland is not supported)."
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
        Item { implicitHeight: 2 }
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

    // The default button: Return presses it.
    Keys.onReturnPressed: if (controls.visible && !screen.controller.showsProgress && screen.controller.canStartOrStop)
                              screen.controller.startOrStopMirroring()
    Keys.onEnterPressed: if (controls.visible && !screen.controller.showsProgress && screen.controller.canStartOrStop)
                             screen.controller.startOrStopMirroring()
    focus: true
}
