import QtQuick
import QtTest
import Tavrimo
import Tavrimo.Bulletin
import Tavrimo.MainScreen
import Tavrimo.Models
import Tavrimo.Test

// The panel's root view offscreen over the test bench: the card's size on each screen, a
// new view only for a different screen, the appear action, the close button, the bottom
// bar and the menu, and the placeholders' way back to the main screen.
TestCase {
    id: testCase
    name: "WidgetView"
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

    function makePanel() {
        const panel = createTemporaryObject(stageComponent, testCase.parent)
        verify(panel && panel.rootView, "the root view loads")
        return panel
    }
    function item(panel, name) {
        const found = findChild(panel.rootView, name)
        verify(found, name)
        return found
    }
    function compareCard(panel, width, height, what) {
        compare(panel.rootView.implicitWidth, width, what + ": width")
        compare(panel.rootView.implicitHeight, height, what + ": height")
        const card = item(panel, "card")
        compare(card.width, width, what + ": card width")
        compare(card.height, height, what + ": card height")
    }
    // Opens the application menu and answers its entries: the item, or "divider".
    function openMenu(panel) {
        const menu = item(panel, "applicationMenu")
        mouseClick(item(panel, "menuButton"))
        tryCompare(menu, "opened", true)
        return menu
    }
    function menuItem(panel, name) {
        const menu = openMenu(panel)
        for (let i = 0; i < menu.count; ++i) {
            if (menu.itemAt(i).objectName === name)
                return menu.itemAt(i)
        }
        fail("no menu item " + name)
    }
    function choose(panel, name) {
        const entry = menuItem(panel, name)
        mouseClick(entry)
        tryCompare(item(panel, "applicationMenu"), "visible", false)
    }

    function test_theCardTakesEachScreensSize() {
        const panel = makePanel()
        // Before it first comes on screen: the progress indicator and the close button.
        compare(panel.screen.hasScreen, false)
        compareCard(panel, 348, 332, "no screen")
        verify(item(panel, "progressIndicator").visible)
        verify(item(panel, "closeWidgetButton").visible)
        verify(!item(panel, "bottomBar").visible)
        compare(panel.contentView, null)

        panel.show()
        compare(panel.screen.name, "main")
        compare(panel.sizeChanges, 1)
        const rows = [
            { show: () => panel.screen.assignBulletin("https://news.example/today"), view: "bulletin", width: 498, height: 402 },
            { show: () => panel.showScreen(WidgetScreen.Support), view: "support", width: 348, height: 402 },
            { show: () => panel.showScreen(WidgetScreen.IOSVersion), view: "iOSVersion", width: 348, height: 482 },
            { show: () => panel.showScreen(WidgetScreen.AndroidVersion), view: "androidVersion", width: 348, height: 482 },
            { show: () => panel.showScreen(WidgetScreen.About), view: "about", width: 348, height: 372 },
            { show: () => panel.showScreen(WidgetScreen.TVDetectionHelp), view: "tvDetectionHelp", width: 348, height: 472 },
            { show: () => panel.showScreen(WidgetScreen.Main), view: "main", width: 348, height: 452 },
        ]
        for (const row of rows) {
            row.show()
            compareCard(panel, row.width, row.height, row.view)
            compare(panel.contentView.objectName, row.view)
            // The view fills the content's frame above the bottom bar.
            compare(panel.contentView.width, row.width - 48, row.view)
            const bar = item(panel, "bottomBar")
            compare(panel.contentView.height + bar.height + 20, row.height - 32, row.view)
            verify(!item(panel, "progressIndicator").visible)
        }
        compare(panel.sizeChanges, 1 + rows.length)
        tryVerify(() => findChild(panel.rootView, "bulletin") === null, 1000, "the bulletin's view goes with its screen")
    }

    function test_theSameScreenAgainBuildsNoNewView() {
        const panel = makePanel()
        panel.show()
        const main = panel.contentView
        const changes = panel.sizeChanges
        panel.showScreen(WidgetScreen.Main)
        compare(panel.sizeChanges, changes)
        verify(panel.contentView === main)

        mouseClick(item(panel, "aboutButton"))
        const about = panel.contentView
        compare(about.objectName, "about")
        mouseClick(item(panel, "aboutButton"))
        verify(panel.contentView === about)
        compare(panel.sizeChanges, changes + 1)

        panel.screen.assignBulletin("https://news.example/1")
        const first = panel.contentView
        panel.screen.assignBulletin("https://news.example/1")
        verify(panel.contentView === first)
        panel.screen.assignBulletin("https://news.example/2")
        verify(panel.contentView !== first)
        compare(panel.contentView.url, "https://news.example/2")
        compare(panel.sizeChanges, changes + 3)
    }

    // Each time the panel comes on screen: the driver list is loaded, then refreshed, off the
    // main thread and not waited for; the main screen shows, whatever was shown before.
    function test_appearingShowsTheMainScreenAndRefreshesTheDriverList() {
        const panel = makePanel()
        compare(TestBench.driverListCalls(), [])
        panel.show()
        compare(panel.screen.name, "main")
        tryVerify(() => TestBench.driverListCalls().length === 2)
        compare(TestBench.driverListCalls(), ["load", "update"])
        verify(TestBench.driverListRanInTheBackground())

        panel.showScreen(WidgetScreen.About)
        panel.hide()
        compare(panel.screen.name, "about")
        panel.show()
        compare(panel.screen.name, "main")
        tryVerify(() => TestBench.driverListCalls().length === 4)
    }

    // The close button hides the panel (through the notification) and keeps the screen.
    function test_theCloseButtonAsksToHideThePanel() {
        const panel = makePanel()
        mouseClick(item(panel, "closeWidgetButton")) // also over the progress indicator
        compare(TestBench.closeRequests, 1)
        panel.show()
        panel.showScreen(WidgetScreen.Support)
        mouseClick(item(panel, "closeWidgetButton"))
        compare(TestBench.closeRequests, 2)
        compare(panel.screen.name, "support")
    }

    function test_theMenuListsItsItemsInOrder() {
        const panel = makePanel()
        panel.show()
        const menu = openMenu(panel)
        const entries = []
        for (let i = 0; i < menu.count; ++i) {
            const entry = menu.itemAt(i)
            entries.push(entry.text === undefined ? "divider" : entry.text)
        }
        compare(entries, ["Check for updates", "Request support on Facebook", "Submit diagnostic information",
                          "divider", "Do you have an iPhone or iPad?", "Do you have an Android?", "divider",
                          "Quit Tavrimo"])
        menu.close()
    }

    function test_theMenusItemsAndTheAboutButtonAct() {
        const panel = makePanel()
        panel.show()
        const rows = [
            { item: "supportItem", screen: "support" },
            { item: "iOSVersionItem", screen: "iOSVersion" },
            { item: "androidVersionItem", screen: "androidVersion" },
        ]
        for (const row of rows) {
            panel.showScreen(WidgetScreen.Main)
            choose(panel, row.item)
            compare(panel.screen.name, row.screen, row.item)
        }
        mouseClick(item(panel, "aboutButton"))
        compare(panel.screen.name, "about")

        choose(panel, "facebookItem")
        verify(TestBench.facebookPageLink.startsWith("https://"), TestBench.facebookPageLink)
        compare(TestBench.openedUrls, [TestBench.facebookPageLink])

        choose(panel, "checkForUpdatesItem")
        compare(TestBench.updateChecks, 1)
        TestBench.hasUpdater = false // nothing to ask
        choose(panel, "checkForUpdatesItem")
        compare(TestBench.updateChecks, 1)

        choose(panel, "quitItem")
        compare(TestBench.quits, 1)
        compare(panel.screen.name, "about") // none of these moved the screen
    }

    // Asked each time the menu opens: refused on the main screen while a session runs or
    // the TV plays, offered on any other screen at the same moment.
    function test_checkForUpdatesFollowsTheScreenAndTheTV() {
        const panel = makePanel()
        panel.show()
        const rows = [
            { engine: 1, transport: 3, screen: WidgetScreen.Main, enabled: true },
            { engine: 3, transport: 1, screen: WidgetScreen.Main, enabled: false },
            { engine: 3, transport: 1, screen: WidgetScreen.About, enabled: true },
            { engine: 1, transport: 2, screen: WidgetScreen.Main, enabled: false },
            { engine: 1, transport: 5, screen: WidgetScreen.Main, enabled: true },
        ]
        for (const row of rows) {
            TestBench.setEngineState(row.engine)
            TestBench.setTransportState(row.transport)
            panel.showScreen(row.screen)
            const entry = menuItem(panel, "checkForUpdatesItem")
            compare(entry.enabled, row.enabled, JSON.stringify(row))
            item(panel, "applicationMenu").close()
        }
    }

    // The placeholders still standing (the detection help and the bulletin)
    // go back to the main screen with Close or Escape; the main screen's has neither.
    function test_placeholdersCloseToTheMainScreen() {
        const panel = makePanel()
        panel.show()
        const screens = [WidgetScreen.TVDetectionHelp, WidgetScreen.Bulletin]
        for (const kind of screens) {
            const show = () => kind === WidgetScreen.Bulletin ? panel.screen.assignBulletin("https://news.example/1")
                                                               : panel.showScreen(kind)
            show()
            const name = panel.screen.name
            compare(findChild(panel.contentView, "placeholderTitle").text.length > 0, true, name)
            mouseClick(findChild(panel.contentView, "closeButton"))
            compare(panel.screen.name, "main", name + ": Close")
            show()
            keyClick(Qt.Key_Escape)
            compare(panel.screen.name, "main", name + ": Escape")
        }
        verify(!findChild(panel.contentView, "closeButton").visible)
        keyClick(Qt.Key_Escape)
        compare(panel.screen.name, "main")
    }

    // The main screen gets the shared models; until the play-file screen publishes its
    // model, its four fields read as no file playing, no status, no prompt; until the
    // bulletin feed is read, the bulletin check leaves the screen as it is.
    function test_theMainScreenGetsTheModels() {
        const panel = makePanel()
        panel.show()
        verify(panel.contentView.deviceManager === DeviceManagerModel)
        verify(panel.contentView.mirroringEngine === MirroringEngineModel)
        verify(panel.contentView.playVideoFile === PlayVideoFileModel)
        compare(PlayVideoFileModel.isPlayingFile, false)
        compare(PlayVideoFileModel.playbackStatusText, undefined)
        compare(PlayVideoFileModel.showInstallNativePlayer, false)
        compare(PlayVideoFileModel.showRokuLimitedInstructions, false)
        PlayVideoFileModel.showRokuLimitedInstructions = false // the main screen lowers a flag
        // The bulletin check the main screen starts finds nothing due yet.
        BulletinChecker.checkForBulletin(panel.screen)
        wait(0)
        compare(panel.screen.name, "main")

        const view = createTemporaryQmlObject("import Tavrimo.MainScreen; import Tavrimo.Models; "
                                              + "PlayVideoFile { deviceManager: DeviceManagerModel; model: PlayVideoFileModel }",
                                              testCase)
        verify(view)
        compare(view.showRokuLimitedInstructions, false)
    }
}
