import QtQuick
import QtTest
import Tavrimo
import Tavrimo.MainScreen
import Tavrimo.Models
import Tavrimo.Test

// The main screen in the panel's root view, offscreen over the bench: the TVs and their
// menu, "No TVs found", the modes, the status line, the update link and the alerts.
TestCase {
    id: testCase
    name: "MainScreen"
    when: windowShown
    width: 600
    height: 600

    Component {
        id: stageComponent
        PanelStage {}
    }

    function init() {
        TestBench.reset()
    }

    function showPanel() {
        const panel = createTemporaryObject(stageComponent, testCase.parent)
        panel.show()
        panel.rootView.forceActiveFocus()
        verify(panel.contentView && panel.contentView.objectName === "main", "the main screen shows")
        return panel
    }
    function item(panel, name) {
        const found = findChild(panel.contentView, name)
        verify(found, name)
        return found
    }
    // An item of the help view now shown (a help view made earlier may not be gone yet).
    function helpItem(panel, name) {
        const found = findChild(item(panel, "helpView").item, name)
        verify(found, name)
        return found
    }
    // The menu's entry of that name (the entries are made anew with each list).
    function entry(menu, name) {
        const entries = findChild(menu.contentItem, "deviceMenuEntries")
        for (let i = 0; i < entries.count; ++i) {
            if (entries.itemAt(i).objectName === name)
                return entries.itemAt(i)
        }
        fail("no entry " + name)
    }
    function openMenu(panel) {
        mouseClick(item(panel, "deviceMenuButton"))
        const menu = item(panel, "deviceMenuPopup")
        tryCompare(menu, "opened", true)
        waitForRendering(menu.contentItem) // the entries laid out
        return menu
    }

    function test_onlyOtherTVsShowNoTVsFoundAndReturnScansAgain() {
        TestBench.detectTVs([["Roku", "ROKU"]])
        const panel = showPanel()
        compare(item(panel, "noTVsFound").visible, true)
        for (const name of ["deviceRow", "actionModeControl", "modeScreen", "availableDevicesTitle"])
            compare(item(panel, name).visible, false, name)
        compare(TestBench.currentTVName(), "")
        keyClick(Qt.Key_Return)
        compare(TestBench.reloads, 1)
        mouseClick(item(panel, "scanAgainButton"))
        compare(TestBench.reloads, 2)
        mouseClick(item(panel, "noTVsFindTVLink"))
        compare(panel.screen.name, "tvDetectionHelp")
    }

    function test_theFirstFireTVIsCheckedAndOtherTVsOpenTheirPage() {
        const panel = showPanel()
        TestBench.detectTVs([["Living Room", "FireTV"], ["Roku", "ROKU"]])
        tryCompare(item(panel, "deviceRow"), "visible", true)
        compare(TestBench.currentTVName(), "Living Room")
        compare(item(panel, "currentDeviceTitle").text, "Living Room")
        TestBench.detectTVs([["Bedroom", "FireTV"], ["Living Room", "FireTV"], ["Roku", "ROKU"]])
        wait(0)
        compare(TestBench.currentTVName(), "Living Room", "a second Fire TV changes nothing")

        let menu = openMenu(panel)
        const living = entry(menu, "deviceItem_Living Room")
        const bedroom = entry(menu, "deviceItem_Bedroom")
        verify(living && bedroom)
        compare(findChild(living, "checkmark").visible, true)
        compare(findChild(bedroom, "checkmark").visible, false)
        verify(entry(menu, "deviceMenu_header"))

        mouseClick(entry(menu, "deviceItem_Roku"))
        compare(TestBench.openedUrls, ["https://www.korvane.tv/mirror/roku/"])
        compare(TestBench.currentTVName(), "Living Room")
        tryCompare(menu, "visible", false)

        menu = openMenu(panel)
        mouseClick(entry(menu, "deviceItem_Bedroom"))
        compare(TestBench.currentTVName(), "Bedroom")
        tryCompare(item(panel, "currentDeviceTitle"), "text", "Bedroom")

        mouseClick(item(panel, "rescanButton"))
        compare(TestBench.reloads, 1)
    }

    function test_aPickDuringASessionWaitsForTheStop() {
        TestBench.detectTVs([["Bedroom", "FireTV"], ["Living Room", "FireTV"]])
        TestBench.chooseTV("Living Room")
        TestBench.setEngineState(3)
        const panel = showPanel()
        const menu = openMenu(panel)
        mouseClick(entry(menu, "deviceItem_Bedroom"))
        compare(TestBench.stopRequests(), 1)
        compare(TestBench.currentTVName(), "Living Room")
        TestBench.setEngineState(1)
        TestBench.completeStop()
        tryVerify(() => TestBench.currentTVName() === "Bedroom", 1000, "queued on the main loop")
    }

    function test_theModeComesFromTheDefaultsAndTheSwitchChangesIt() {
        TestBench.detectTVs([["Living Room", "FireTV"]])
        const panel = showPanel()
        const controller = panel.contentView.controller
        compare(controller.actionMode, MainScreenController.MirrorScreen)
        verify(findChild(panel.contentView, "mirrorScreen"))
        mouseClick(item(panel, "modeSegment_1"))
        compare(controller.actionMode, MainScreenController.PlayVideoFile)
        tryVerify(() => findChild(panel.contentView, "playVideoFile") !== null)
        tryVerify(() => findChild(panel.contentView, "mirrorScreen") === null)

        // Shown again, the screen reads the mode just written.
        panel.screen.assign(WidgetScreen.About)
        panel.screen.showMain()
        compare(panel.contentView.controller.actionMode, MainScreenController.PlayVideoFile)
        compare(item(panel, "modeSegment_1").selected, true)
    }

    function test_theStatusLineAndTheUpdateLink() {
        TestBench.detectTVs([["Living Room", "FireTV"]])
        const panel = showPanel()
        const status = item(panel, "statusLine")
        compare(status.visible, false, "neither a session nor a file")
        TestBench.setEngineState(3)
        tryCompare(status, "visible", true)
        compare(status.text, "Mirroring : Living Room (00:00:00)")

        const link = item(panel, "updateLink")
        compare(link.visible, false)
        TestBench.setUpdateAvailable(true)
        compare(link.visible, true)
        compare(link.text, "Update available — click to see it and download it")
        mouseClick(link)
        compare(TestBench.updateChecks, 1)
        TestBench.setUpdateAvailable(false)
        compare(link.visible, false)
    }

    function test_errorsFromAWorkerThreadShowTheirAlert() {
        TestBench.detectTVs([["Living Room", "FireTV"]])
        const panel = showPanel()
        const alert = item(panel, "errorAlert")
        TestBench.postFromWorker("MirroringEngineErrorNotification", '{"ErrorCode": 105}')
        wait(0)
        compare(alert.visible, false)
        TestBench.postFromWorker("MirroringEngineErrorNotification", '{"ErrorCode": 102}')
        tryCompare(alert, "visible", true)
        compare(findChild(alert.contentItem, "alertTitle").text, "Failed playback at Living Room.")
        verify(findChild(alert.contentItem, "alertMessage").text.startsWith("Please try again."))
        mouseClick(findChild(alert.contentItem, "alertButton_OK"))
        tryCompare(alert, "visible", false)

        // Posted while the installation help is up: never shown.
        const controller = panel.contentView.controller
        controller.showInstallNativePlayer = true
        compare(item(panel, "mainContent").visible, false)
        TestBench.postFromWorker("MirroringEngineErrorNotification", '{"ErrorCode": 102}')
        wait(0)
        mouseClick(item(panel, "continueButton"))
        compare(item(panel, "mainContent").visible, true)
        wait(0)
        compare(alert.visible, false)
        compare(controller.mirroringErrorAlert, 0)
    }

    // The mirror screen's start decision raises and lowers the main screen's flags, and sees
    // the main screen's.
    function test_theStartDecisionsFlagsAreTheScreens() {
        TestBench.detectTVs([["Living Room", "FireTV"]])
        const panel = showPanel()
        const controller = panel.contentView.controller
        item(panel, "mirrorScreen").decision.showInstallNativePlayer = true
        compare(item(panel, "mainContent").visible, false)
        verify(item(panel, "installHelp").visible)
        mouseClick(item(panel, "continueButton"))
        compare(item(panel, "mainContent").visible, true)
        tryVerify(() => findChild(panel.contentView, "mirrorScreen") !== null)
        const decision = item(panel, "mirrorScreen").decision
        compare(decision.showInstallNativePlayer, false)
        controller.isShowingAllowConnectionAlert = true
        compare(decision.isShowingAllowConnectionAlert, true)
        decision.isShowingAllowConnectionAlert = false
        compare(controller.isShowingAllowConnectionAlert, false)
        decision.showRokuLimitedInstructions = true
        compare(controller.content, MainScreenController.RokuWalkthrough)
    }

    function test_aRefusalAndAWrongPinShowTheirAlerts() {
        TestBench.detectTVs([["Living Room", "FireTV"]])
        const panel = showPanel()
        const denied = item(panel, "connectionDeniedAlert")
        TestBench.postFromWorker("RendererUnauthorizedDeviceNotification", '{"ErrorCode": 401, "DeviceFriendlyName": "Living Room"}')
        TestBench.postFromWorker("RendererUnauthorizedDeviceNotification", '{"ErrorCode": 401, "DeviceFriendlyName": "Living Room"}')
        tryCompare(denied, "visible", true)
        compare(TestBench.reloads, 1)
        compare(TestBench.mainScreenLog().filter(line => line.startsWith("Denied")),
                ["Denied/ Closed connection on the device [Living Room]", "Denied notification already shown. Ignore!"])
        compare(findChild(denied.contentItem, "alertTitle").text, "Please give the permission on your TV!")
        mouseClick(findChild(denied.contentItem, "alertButton_Continue"))
        tryCompare(denied, "visible", false)

        const pin = item(panel, "invalidPinAlert")
        DeviceManagerModel.showInvalidPinAlert = true
        tryCompare(pin, "visible", true)
        compare(findChild(pin.contentItem, "alertTitle").text, "Invalid Pin")
        mouseClick(findChild(pin.contentItem, "alertButton_Continue"))
        compare(DeviceManagerModel.showInvalidPinAlert, false)
        tryCompare(pin, "visible", false)
    }

    // The Roku walkthrough's pages, then, with the channel still missing, its installation
    // help with "Install in Browser"; Return continues to the main content.
    function test_theRokuWalkthroughThenItsInstallationHelp() {
        TestBench.detectTVs([["Living Room", "FireTV"], ["Roku", "ROKU"]])
        const panel = showPanel()
        TestBench.chooseTV("Roku")
        const controller = panel.contentView.controller
        controller.showRokuLimitedInstructions = true
        const previous = helpItem(panel, "previousButton")
        compare(previous.enabled, false)
        verify(Qt.colorEqual(previous.fill, Qt.rgba(0.81, 0.81, 0.81, 1)), "grey")
        compare(helpItem(panel, "rokuFirstInstruction").text, "Press <b>Home</b> on your Roku remote.")
        compare(helpItem(panel, "rokuSecondInstruction").text, "Then, Go to <b>Settings &gt; System.</b>")
        mouseClick(helpItem(panel, "nextButton"))
        mouseClick(helpItem(panel, "nextButton"))
        compare(helpItem(panel, "rokuStep").text, "STEP 3/3")
        compare(helpItem(panel, "nextButton").text, "Done")
        compare(previous.enabled, true)
        mouseClick(helpItem(panel, "cancelButton"))
        compare(item(panel, "mainContent").visible, true)

        controller.showRokuLimitedInstructions = true
        compare(helpItem(panel, "rokuStep").text, "STEP 1/3")
        for (let i = 0; i < 3; ++i)
            mouseClick(helpItem(panel, "nextButton"))
        // The bench's Roku never answers that its channel is installed.
        tryVerify(() => (findChild(panel.contentView, "helpView").item || {}).objectName === "installHelp")
        compare(helpItem(panel, "installTitle").text, 'Please add the channel "Caldrenne" on your Roku device.')
        mouseClick(helpItem(panel, "installInBrowserButton"))
        compare(TestBench.openedUrls, ["https://channelstore.roku.com/details/korvanetv-caldrenne"])
        compare(helpItem(panel, "skipButton").visible, false, "a Roku needs its channel")
        keyClick(Qt.Key_Return)
        compare(item(panel, "mainContent").visible, true)
    }
}
