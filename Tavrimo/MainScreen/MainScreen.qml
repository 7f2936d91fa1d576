import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tavrimo
import Tavrimo.MainScreen
import Tavrimo.MirrorScreen

// The panel's default screen: the TVs, the mode switch with the mode's screen, the status
// line and the update link; "No TVs found" with "Scan Again" while no Fire TV is found.
// The installation help or the Roku walkthrough replace it all while one is up. Every
// decision is the controller's.
FocusScope {
    id: mainScreen
    objectName: "main"

    // Handed in by the root view.
    required property ScreenBinding screen
    required property QtObject deviceManager
    required property QtObject mirroringEngine
    required property QtObject playVideoFile

    property MainScreenController controller: MainScreenController {
        id: mainController
        screen: mainScreen.screen
    }

    focus: true
    Component.onCompleted: controller.appeared()
    Component.onDestruction: controller.disappeared()

    // A text button in the brand colour, small.
    component LinkButton: T.AbstractButton {
        id: link
        implicitWidth: linkText.implicitWidth
        implicitHeight: linkText.implicitHeight + 4
        focusPolicy: Qt.NoFocus
        contentItem: Text {
            id: linkText
            text: link.text
            color: Theme.brandColor
            opacity: link.pressed ? 0.6 : 1
            font.pixelSize: Theme.captionSize
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }

    // "Scan Again" is the default button while no Fire TV is found; otherwise the mode's
    // screen takes Return.
    Keys.onReturnPressed: event => {
        if (content.visible && !controller.hasSupportedDevices) {
            controller.reloadDevices()
        } else {
            event.accepted = false
        }
    }
    Keys.onEnterPressed: event => {
        if (content.visible && !controller.hasSupportedDevices) {
            controller.reloadDevices()
        } else {
            event.accepted = false
        }
    }

    ColumnLayout {
        id: content
        objectName: "mainContent"
        anchors.fill: parent
        visible: mainScreen.controller.content === MainScreenController.MainContent
        spacing: 8

        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            visible: mainScreen.controller.applicationName !== ""
            spacing: 0
            Text {
                objectName: "applicationName"
                Layout.fillWidth: true
                text: mainScreen.controller.applicationName
                color: Theme.primaryText
                font.pixelSize: 20
                font.weight: Font.DemiBold
                horizontalAlignment: Text.AlignHCenter
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 10
                elide: Text.ElideRight
            }
        }

        // --- Fire TVs found ---
        Text {
            objectName: "availableDevicesTitle"
            visible: mainScreen.controller.hasSupportedDevices
            text: qsTranslate("Localizable", "Available Devices")
            color: Theme.primaryText
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
        RowLayout {
            objectName: "deviceRow"
            Layout.fillWidth: true
            visible: mainScreen.controller.hasSupportedDevices
            spacing: 4
            DeviceMenu {
                objectName: "deviceMenu"
                Layout.fillWidth: true
                controller: mainScreen.controller
            }
            T.AbstractButton {
                objectName: "rescanButton"
                implicitWidth: 20
                implicitHeight: 38
                focusPolicy: Qt.NoFocus
                onClicked: mainScreen.controller.reloadDevices()
                contentItem: Symbol {
                    name: "arrow.clockwise"
                    color: Theme.secondaryText
                    pointSize: 16
                    opacity: parent.pressed ? 0.5 : 1
                }
            }
        }
        LinkButton {
            objectName: "findTVLink"
            Layout.fillWidth: true
            visible: mainScreen.controller.hasSupportedDevices
            text: qsTranslate("Localizable", "Can't find your TV?")
            onClicked: mainScreen.controller.showDetectionHelp()
        }
        ActionModeSegmentedControl {
            objectName: "actionModeControl"
            Layout.fillWidth: true
            Layout.topMargin: 8
            visible: mainScreen.controller.hasSupportedDevices
            titles: mainScreen.controller.actionModeTitles
            selection: mainScreen.controller.actionMode
            onPicked: mode => mainScreen.controller.actionMode = mode
        }
        Loader {
            id: modeScreen
            objectName: "modeScreen"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: mainScreen.controller.hasSupportedDevices
            active: visible
            focus: true
            sourceComponent: mainScreen.controller.actionMode === MainScreenController.PlayVideoFile ? playFile : mirror
        }
        Component {
            id: mirror
            MirrorScreen {
                Component.onCompleted: mainScreen.controller.startDecision = decision
            }
        }
        Component {
            id: playFile
            PlayVideoFile {
                deviceManager: mainScreen.deviceManager
                model: mainScreen.playVideoFile
                showRokuLimitedInstructions: mainScreen.controller.showRokuLimitedInstructions
                onShowRokuLimitedInstructionsChanged: mainScreen.controller.showRokuLimitedInstructions = showRokuLimitedInstructions
            }
        }

        // --- No Fire TV found ---
        Item {
            Layout.fillHeight: true
            visible: !mainScreen.controller.hasSupportedDevices
        }
        Text {
            objectName: "noTVsFound"
            Layout.fillWidth: true
            visible: !mainScreen.controller.hasSupportedDevices
            text: qsTranslate("Localizable", "No TVs found")
            color: Theme.primaryText
            font.pixelSize: Theme.bodySize
            horizontalAlignment: Text.AlignHCenter
        }
        Item {
            Layout.fillHeight: true
            visible: !mainScreen.controller.hasSupportedDevices
        }
        LinkButton {
            objectName: "noTVsFindTVLink"
            Layout.fillWidth: true
            visible: !mainScreen.controller.hasSupportedDevices
            text: qsTranslate("Localizable", "Can't find your TV?")
            onClicked: mainScreen.controller.showDetectionHelp()
        }
        BrandButton {
            objectName: "scanAgainButton"
            Layout.fillWidth: true
            Layout.topMargin: 8
            visible: !mainScreen.controller.hasSupportedDevices
            symbol: "arrow.clockwise"
            text: qsTranslate("Localizable", "Scan Again")
            onClicked: mainScreen.controller.reloadDevices()
        }

        // --- Always ---
        Text {
            objectName: "statusLine"
            Layout.fillWidth: true
            visible: mainScreen.controller.hasStatusLine
            text: mainScreen.controller.statusLine
            color: Theme.secondaryText
            font.pixelSize: Theme.footnoteSize
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        LinkButton {
            objectName: "updateLink"
            Layout.fillWidth: true
            visible: mainScreen.controller.isUpdateAvailable
            text: mainScreen.controller.updateLinkText
            onClicked: mainScreen.controller.showUpdate()
        }
    }

    ErrorAlerts {
        objectName: "errorAlerts"
        anchors.fill: parent
        visible: content.visible
        controller: mainScreen.controller
    }

    // The receiver installation help or the Roku walkthrough, in place of it all.
    Loader {
        id: help
        objectName: "helpView"
        anchors.fill: parent
        active: !content.visible
        focus: active
        sourceComponent: mainScreen.controller.content === MainScreenController.RokuWalkthrough ? walkthrough : installHelp
    }
    Component {
        id: installHelp
        InstallHelp { mainScreen: mainController }
    }
    Component {
        id: walkthrough
        RokuWalkthrough { mainScreen: mainController }
    }
}
