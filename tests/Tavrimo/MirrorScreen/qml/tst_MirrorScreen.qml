import QtQuick
import QtTest
import Tavrimo.Models
import Tavrimo.MirrorScreen
import Tavrimo.Test

// The mirror screen alone, offscreen over the bench: the picker's menu, the button by the
// engine's state, Return, the sound switch and the unreadable display.
TestCase {
    id: testCase
    name: "MirrorScreen"
    when: windowShown
    width: 400
    height: 300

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
        return screen
    }
    function item(screen, name) {
        const found = findChild(screen, name)
        verify(found, name)
        return found
    }

    function test_menuListsDisplaysThenAppsWithTheCapturedSourceChecked() {
        TestBench.setSources([[1, "Big Screen"], [2, "Small Screen"]],
                             [[4711, "gedit", "notes.txt", "#e01010"], [4712, "xterm", "shell"]])
        const screen = makeScreen()
        MirroringEngineModel.capturedWindowNumber = 4711
        mouseClick(item(screen, "pickerButton"))
        const menu = item(screen, "sourceMenu")
        tryCompare(menu, "opened", true)
        wait(0) // the entries of the lists read as the menu opened replace the earlier ones
        const entries = screen.controller.sourceMenu.map(e => e.kind + ":" + (e.name || "") + (e.checked ? "*" : ""))
        compare(entries, ["display:Big Screen", "display:Small Screen", "separator:", "header:Apps:",
                          "window:gedit - notes.txt*", "window:xterm - shell"])
        // The window's icon at 16 × 16; a window without one shows none.
        const withIcon = findChild(findChild(menu.contentItem, "menuItem_window_4711"), "windowIcon")
        verify(withIcon.visible)
        tryCompare(withIcon, "status", Image.Ready)
        compare(withIcon.implicitWidth, 16)
        compare(withIcon.implicitHeight, 16)
        verify(!findChild(findChild(menu.contentItem, "menuItem_window_4712"), "windowIcon").visible)
        compare(item(screen, "pickerName").text, "gedit - notes.txt")
        compare(item(screen, "pickerSymbol").name, "macwindow")

        const display = findChild(menu.contentItem, "menuItem_display_2")
        verify(display, "display 2's item")
        mouseClick(display)
        compare(MirroringEngineModel.capturedDisplayID, 2)
        compare(MirroringEngineModel.capturedWindowNumber, -1)
        compare(item(screen, "pickerName").text, "Small Screen")
        compare(TestBench.sessionCalls(), ["stopScreenCapture", "startScreenCapture"])
        tryCompare(menu, "visible", false)
    }

    function test_buttonFollowsTheEngineState_data() {
        return [
            { tag: "idle", state: 1, progress: false, title: "Start Mirroring" },
            { tag: "starting", state: 2, progress: true, title: "Start Mirroring" },
            { tag: "mirroring", state: 3, progress: false, title: "Stop Mirroring" },
            { tag: "stopping", state: 4, progress: true, title: "Start Mirroring" },
        ]
    }
    function test_buttonFollowsTheEngineState(data) {
        const screen = makeScreen()
        TestBench.setEngineState(data.state)
        tryCompare(item(screen, "progressIndicator"), "visible", data.progress)
        compare(item(screen, "startStopButton").visible, !data.progress)
        compare(item(screen, "startStopButton").text, data.title)
    }

    function test_returnStartsOnTheCurrentTVAndWaits() {
        const screen = makeScreen()
        const button = item(screen, "startStopButton")
        compare(button.enabled, false, "no TV: disabled")
        screen.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(TestBench.mirroringStarts(), [])

        TestBench.detectTVs([["Living Room", "FireTV"]])
        TestBench.chooseTV("Living Room")
        tryCompare(button, "enabled", true)
        keyClick(Qt.Key_Return)
        // A TV without a receiver application: the decision starts the engine at once.
        compare(TestBench.mirroringStarts(), ["Living Room"])
        compare(item(screen, "progressIndicator").visible, true, "waiting for the engine")
        TestBench.setEngineState(2)
        TestBench.setEngineState(3)
        tryCompare(button, "visible", true)
        compare(button.text, "Stop Mirroring")
    }

    // Without a sound server a text under the switch says why sound stays off; the switch
    // springs back and no page opens.
    function test_soundSwitchWithoutASoundServer() {
        TestBench.setAudioDriverInstalled(false)
        const screen = makeScreen()
        const sound = item(screen, "soundSwitch")
        const text = item(screen, "soundServerText")
        tryCompare(text, "visible", true)
        verify(text.text.indexOf("PulseAudio or PipeWire") >= 0)
        compare(sound.enabled, true, "idle")
        mouseClick(sound)
        compare(sound.checked, false)
        compare(TestBench.openedUrls.length, 0)
        TestBench.setEngineState(3)
        tryCompare(sound, "enabled", false)
        TestBench.setAudioDriverInstalled(true)
        MirroringEngineModel.refreshAudioDriverInstalled()
        tryCompare(sound, "enabled", true)
        compare(text.visible, false)
    }

    function test_unreadableDisplayAsksForAnX11Session() {
        TestBench.setDisplayReadable(false)
        const screen = makeScreen()
        compare(item(screen, "permissionLayout").visible, true)
        compare(item(screen, "mirrorControls").visible, false)
        verify(item(screen, "permissionText").text.indexOf("X11 display") >= 0)
        compare(findChild(screen, "openSystemSettingsButton"), null)
        mouseClick(item(screen, "grantPermissionButton"))
        compare(item(screen, "permissionLayout").visible, true, "still unreadable")
        TestBench.setDisplayReadable(true)
        mouseClick(item(screen, "grantPermissionButton"))
        compare(item(screen, "mirrorControls").visible, true)
    }
}
