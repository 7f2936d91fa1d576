import QtQuick
import QtTest
import Tavrimo
import Tavrimo.MirrorScreen
import Tavrimo.Models
import Tavrimo.Test

// The mirror screen's stops of the tour, on a card of its own as wide as the main screen's
// content (the main screen hosts it): idle, waiting for the engine, mirroring, the source
// menu open, sound without a sound server, the request for an X11 session or (on Wayland)
// for the portal's consent, and the start decision's alerts. Pictures go
// to mirror-screen/<state>.png.
TestCase {
    id: tour
    name: "MirrorScreenTour"
    when: windowShown
    // The stage fills the window, so that the alerts, centred in the window, are on it.
    width: 332
    height: 300

    function initTestCase() {
        tour.Window.window.color = "transparent"
    }

    Component {
        id: stageComponent
        Rectangle {
            readonly property Item screen: mirrorScreen
            anchors.fill: parent
            color: Theme.cardBackground
            radius: 12
            border.color: Theme.cardOutline
            MirrorScreen {
                id: mirrorScreen
                anchors.fill: parent
                anchors.margins: 16
                focus: true
            }
        }
    }

    function init() {
        TestBench.reset()
        TestBench.setSources([[1, "Built-in Display"], [2, "HDMI-1 Projector"]],
                             [[4711, "gedit", "notes.txt", "#3a7bd5"], [4712, "Firefox", "Holiday pictures", "#e66000"]])
        MirroringEngineModel.capturedDisplayID = 1
        TestBench.detectTVs([["Living Room", "FireTV"]])
        TestBench.chooseTV("Living Room")
    }

    function makeStage() {
        const stage = createTemporaryObject(stageComponent, tour.parent)
        verify(stage)
        stage.screen.forceActiveFocus()
        return stage
    }
    function shot(stage, state) {
        waitForRendering(stage)
        verify(TestBench.saveScreenshot(stage, "mirror-screen/" + state), "saved " + state)
    }

    function test_states() {
        const stage = makeStage()
        shot(stage, "idle")

        keyClick(Qt.Key_Return) // a TV without a receiver: started, waiting for the engine
        const indicator = findChild(stage, "progressIndicator")
        tryCompare(indicator, "visible", true)
        // The indicator fades in.
        tryVerify(() => indicator.contentItem.opacity === 1, 2000)
        shot(stage, "waiting")

        TestBench.setEngineState(3)
        tryCompare(findChild(stage, "startStopButton"), "text", "Stop Mirroring")
        shot(stage, "mirroring")

        mouseClick(findChild(stage, "pickerButton"))
        tryCompare(findChild(stage, "sourceMenu"), "opened", true)
        shot(stage, "picker-open")
    }

    function test_noSoundServer() {
        TestBench.setAudioDriverInstalled(false)
        const stage = makeStage()
        tryCompare(findChild(stage, "soundServerText"), "visible", true)
        mouseClick(findChild(stage, "soundSwitch"))
        compare(findChild(stage, "soundSwitch").checked, false)
        compare(TestBench.openedUrls.length, 0)
        shot(stage, "no-sound-server")
    }

    function test_permission() {
        TestBench.setDisplayReadable(false)
        const stage = makeStage()
        shot(stage, "permission")
    }

    function test_permissionOnWayland() {
        TestBench.setDisplayReadable(false)
        TestBench.setScreenCastPortal(true)
        const stage = makeStage()
        shot(stage, "permission-wayland")
    }

    function test_alerts() {
        const stage = makeStage()
        const decision = stage.screen.decision

        decision.isShowingAllowConnectionAlert = true
        tryCompare(findChild(stage.screen, "allowConnectionAlert"), "opened", true)
        shot(stage, "alert-allow-connection")
        decision.isShowingAllowConnectionAlert = false

        decision.showSamsungTransitioningAlert = true
        tryCompare(findChild(stage.screen, "samsungTransitioningAlert"), "opened", true)
        shot(stage, "alert-samsung-prompt")
        decision.showSamsungTransitioningAlert = false

        TestBench.offerPairingTV("Lounge")
        keyClick(Qt.Key_Return)
        tryCompare(findChild(stage.screen, "pinAlert"), "opened", true)
        tryCompare(findChild(stage.screen, "pinField"), "activeFocus", true)
        shot(stage, "alert-pin")
        keyClick(Qt.Key_4); keyClick(Qt.Key_2)
        shot(stage, "alert-pin-typed")
    }
}
