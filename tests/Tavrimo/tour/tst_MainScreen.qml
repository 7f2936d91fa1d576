import QtQuick
import QtTest
import Tavrimo
import Tavrimo.Models
import Tavrimo.Test

// The main screen's stops: no TV found, TVs with the menu open, each mode, a session's
// status line with the update link, the alerts (the engine's, a TV's refusal, a receiver
// that did not start), and the help views that replace it.
TestCase {
    id: tour
    name: "MainScreenTour"
    when: windowShown
    width: 600
    height: 600

    function initTestCase() {
        tour.Window.window.color = "transparent"
    }

    Component {
        id: stageComponent
        PanelStage {}
    }

    function init() {
        TestBench.reset()
    }

    function showPanel() {
        const panel = createTemporaryObject(stageComponent, tour.parent)
        panel.show()
        return panel
    }
    function shot(panel, state) {
        waitForRendering(panel.rootView)
        verify(panel.shoot(state), "saved main " + state)
    }

    function test_devices() {
        TestBench.detectTVs([["Roku Ultra", "ROKU"]])
        const panel = showPanel()
        shot(panel, "no-tvs")

        TestBench.detectTVs([["Living Room", "FireTV"], ["Bedroom Fire TV Stick 4K Max", "FIRETVDIAL"],
                             ["Roku Ultra", "ROKU"], ["Kitchen", "CAST"]])
        tryCompare(findChild(panel.contentView, "deviceRow"), "visible", true)
        shot(panel, "devices")

        mouseClick(findChild(panel.contentView, "deviceMenuButton"))
        const menu = findChild(panel.contentView, "deviceMenuPopup")
        tryCompare(menu, "opened", true)
        shot(panel, "device-menu")
        menu.close()
        tryCompare(menu, "visible", false)

        mouseClick(findChild(panel.contentView, "modeSegment_1"))
        wait(300) // the switch's plate slides over
        shot(panel, "file-mode")
    }

    function test_sessionAndUpdate() {
        TestBench.detectTVs([["Living Room", "FireTV"]])
        const panel = showPanel()
        TestBench.setEngineState(3)
        TestBench.setUpdateAvailable(true)
        tryCompare(findChild(panel.contentView, "statusLine"), "visible", true)
        shot(panel, "mirroring-update")
    }

    // Without a sound server, in the fullest main screen: a session's status line and the
    // update link below the text under the sound switch.
    function test_noSoundServer() {
        TestBench.setAudioDriverInstalled(false)
        TestBench.detectTVs([["Living Room", "FireTV"]])
        const panel = showPanel()
        TestBench.setEngineState(3)
        TestBench.setUpdateAvailable(true)
        tryCompare(findChild(panel.contentView, "soundServerText"), "visible", true)
        tryCompare(findChild(panel.contentView, "statusLine"), "visible", true)
        shot(panel, "no-sound-server-mirroring-update")
    }

    function test_alerts_data() {
        return [
            { tag: "error-playback", name: "MirroringEngineErrorNotification", info: '{"ErrorCode": 102}', alert: "errorAlert" },
            { tag: "error-network", name: "MirroringEngineErrorNotification", info: '{"ErrorCode": 103}', alert: "errorAlert" },
            { tag: "error-connection", name: "MirroringEngineErrorNotification", info: '{"ErrorCode": 104}', alert: "errorAlert" },
            { tag: "error-screen", name: "MirroringEngineErrorNotification", info: '{"ErrorCode": 106}', alert: "errorAlert" },
            { tag: "error-screen-wayland", name: "MirroringEngineErrorNotification", info: '{"ErrorCode": 106}',
              alert: "errorAlert", portal: true },
            { tag: "refusal", name: "RendererUnauthorizedDeviceNotification",
              info: '{"ErrorCode": 401, "DeviceFriendlyName": "Living Room"}', alert: "connectionDeniedAlert" },
        ]
    }
    function test_alerts(data) {
        TestBench.setScreenCastPortal(data.portal === true)
        TestBench.detectTVs([["Living Room", "FireTV"]])
        const panel = showPanel()
        TestBench.postFromWorker(data.name, data.info)
        tryCompare(findChild(panel.contentView, data.alert), "opened", true)
        shot(panel, data.tag)
    }

    // A start whose receiver did not start on the Fire TV: the start failure alert over the
    // start button given back; after a receiver that was never ready, and after a launch the
    // TV refused (the same alert, told at once).
    function test_receiverDidNotStart_data() {
        return [
            { tag: "receiver-not-ready", waitFirst: true },
            { tag: "launch-refused", waitFirst: false },
        ]
    }
    function test_receiverDidNotStart(data) {
        const panel = showPanel()
        TestBench.offerReceiverTV("Living Room")
        const button = findChild(panel.contentView, "startStopButton")
        tryCompare(button, "enabled", true)
        mouseClick(button)
        const indicator = findChild(panel.contentView, "progressIndicator")
        tryCompare(indicator, "visible", true)
        if (data.waitFirst)
            wait(500) // the receiver's wait, as long as the bench lets it be
        TestBench.answerReceiverLaunch(false)
        tryCompare(findChild(panel.contentView, "errorAlert"), "opened", true)
        compare(indicator.visible, false)
        compare(button.visible, true)
        compare(button.text, "Start Mirroring")
        shot(panel, data.tag)
    }

    function test_invalidPinAndHelps() {
        TestBench.detectTVs([["Living Room", "FireTV"]])
        const panel = showPanel()
        DeviceManagerModel.showInvalidPinAlert = true
        tryCompare(findChild(panel.contentView, "invalidPinAlert"), "opened", true)
        shot(panel, "invalid-pin")
        DeviceManagerModel.showInvalidPinAlert = false

        const controller = panel.contentView.controller
        controller.showInstallNativePlayer = true
        shot(panel, "install-help-firetv")
        controller.showInstallNativePlayer = false
        TestBench.detectTVs([["Living Room", "FireTV"], ["Roku Ultra", "ROKU"]])
        TestBench.chooseTV("Roku Ultra")
        controller.showInstallNativePlayer = true
        shot(panel, "install-help-roku")
        controller.showRokuLimitedInstructions = true
        for (let page = 1; page <= 3; ++page) {
            shot(panel, "roku-walkthrough-" + page)
            controller.rokuCurrentPage = page
        }
    }
}
