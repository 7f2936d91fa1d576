import QtQuick
import QtTest
import Tavrimo.MirrorScreen
import Tavrimo.Test

// The start decision's alerts on the mirror screen, offscreen over the bench: the pairing
// pin, the TV's "Allow Connection with TV" and the Samsung prompt, in both layouts.
TestCase {
    id: testCase
    name: "StartAlerts"
    when: windowShown
    width: 400
    height: 320

    Component {
        id: screenComponent
        MirrorScreen { width: 340; height: 240 }
    }

    function init() {
        TestBench.reset()
    }

    function makeScreen() {
        const screen = createTemporaryObject(screenComponent, testCase.parent)
        verify(screen, "the mirror screen loads")
        screen.forceActiveFocus()
        return screen
    }
    function item(parentItem, name) {
        const found = findChild(parentItem, name)
        verify(found, name)
        return found
    }
    // A start on a TV that pairs: the pin alert, opened.
    function startPairing(screen) {
        TestBench.offerPairingTV("Lounge")
        tryCompare(item(screen, "startStopButton"), "enabled", true)
        keyClick(Qt.Key_Return)
        const alert = item(screen, "pinAlert")
        tryCompare(alert, "opened", true)
        return alert
    }

    function test_pinGoesToTheTVAndNeverToTheLog() {
        const screen = makeScreen()
        const alert = startPairing(screen)
        const field = item(alert.contentItem, "pinField")
        const connect = item(alert.contentItem, "pinConnectButton")
        verify(TestBench.observesConnectionPermission())
        tryCompare(field, "activeFocus", true)
        compare(connect.enabled, false, "nothing typed")
        keyClick(Qt.Key_1); keyClick(Qt.Key_2); keyClick(Qt.Key_3); keyClick(Qt.Key_4)
        compare(screen.decision.pinInput, "1234")
        compare(connect.enabled, true)
        mouseClick(connect)
        compare(TestBench.sentPins(), ["1234"])
        tryCompare(alert, "visible", false)
        compare(screen.decision.pinInput, "")
        compare(screen.controller.isWaitingForMirroringStart, true, "waiting for the TV's verdict")
        verify(TestBench.mirrorScreenLog().length > 0)
        for (const line of TestBench.mirrorScreenLog())
            verify(line.indexOf("1234") < 0, line)
    }

    function test_closingWithoutConnectEndsThePairing_data() {
        return [ { tag: "Cancel", escape: false }, { tag: "Escape", escape: true } ]
    }
    function test_closingWithoutConnectEndsThePairing(data) {
        const screen = makeScreen()
        const alert = startPairing(screen)
        tryCompare(item(alert.contentItem, "pinField"), "activeFocus", true)
        keyClick(Qt.Key_9); keyClick(Qt.Key_8)
        if (data.escape)
            keyClick(Qt.Key_Escape)
        else
            mouseClick(item(alert.contentItem, "pinCancelButton"))
        tryCompare(alert, "visible", false)
        compare(screen.decision.showingPinAlert, false)
        compare(screen.decision.pinInput, "")
        compare(screen.controller.isWaitingForMirroringStart, false)
        verify(item(screen, "startStopButton").visible, "the button is back")
        compare(TestBench.observesConnectionPermission(), false)
        compare(TestBench.sentPins(), [])
        // The keys are the screen's again: Return starts over, and the TV asks again.
        keyClick(Qt.Key_Return)
        tryCompare(alert, "opened", true)
    }

    function test_allowConnectionContinueRunsTheDecisionAgain_data() {
        return [ { tag: "controls", readable: true }, { tag: "permission request", readable: false } ]
    }
    function test_allowConnectionContinueRunsTheDecisionAgain(data) {
        TestBench.setDisplayReadable(data.readable)
        TestBench.detectTVs([["Living Room", "SonyTV"]])
        TestBench.chooseTV("Living Room")
        const screen = makeScreen()
        screen.decision.isShowingAllowConnectionAlert = true
        const alert = item(screen, "allowConnectionAlert")
        tryCompare(alert, "opened", true)
        compare(item(alert.contentItem, "alertTitle").text, "Allow Connection with TV")
        compare(item(alert.contentItem, "alertMessage").text,
                "Please use the Samsung TV Remote Control to allow the connection from this app.")
        mouseClick(item(alert.contentItem, "allowConnectionContinueButton"))
        tryCompare(alert, "visible", false)
        compare(screen.decision.isShowingAllowConnectionAlert, false)
        compare(TestBench.mirroringStarts(), ["Living Room"])
    }

    function test_samsungPromptFollowsTheDeviceModel() {
        const screen = makeScreen()
        screen.decision.showSamsungTransitioningAlert = true
        const alert = item(screen, "samsungTransitioningAlert")
        tryCompare(alert, "opened", true)
        compare(item(alert.contentItem, "alertMessage").text,
                "Please use the Samsung TV Remote Control to allow the connection from this app.")
        keyClick(Qt.Key_Escape)
        tryCompare(alert, "visible", false)
        compare(screen.decision.showSamsungTransitioningAlert, false, "the device model's flag")
    }
}
