import QtQuick
import QtTest
import Tavrimo
import Tavrimo.Test

// The panel's own stops of the screenshot tour: the card before the first appearance, each
// screen but the bulletin, and the application menu open (enabled, and with "Check for updates" refused).
TestCase {
    id: tour
    name: "PanelTour"
    when: windowShown
    width: 600
    height: 600

    // The pictures keep the card's transparent corners.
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

    function shot(panel, state) {
        waitForRendering(panel.rootView)
        verify(panel.shoot(state), "saved " + panel.screen.name + " " + state)
    }

    function test_screens() {
        const panel = createTemporaryObject(stageComponent, tour.parent)
        verify(panel.rootView)
        // Before the panel first comes on screen: the progress card.
        shot(panel, "")

        panel.show()
        shot(panel, "")
        // The bulletin has a stop of its own (tst_Bulletin.qml).
        for (const kind of [WidgetScreen.Support, WidgetScreen.IOSVersion, WidgetScreen.AndroidVersion,
                            WidgetScreen.About, WidgetScreen.TVDetectionHelp]) {
            panel.showScreen(kind)
            shot(panel, "")
        }
    }

    function test_menu() {
        const panel = createTemporaryObject(stageComponent, tour.parent)
        panel.show()
        const menu = findChild(panel.rootView, "applicationMenu")
        mouseClick(findChild(panel.rootView, "menuButton"))
        tryCompare(menu, "opened", true)
        shot(panel, "menu")
        menu.close()
        tryCompare(menu, "visible", false)

        // While mirroring, "Check for updates" is refused on the main screen.
        TestBench.setEngineState(3)
        mouseClick(findChild(panel.rootView, "menuButton"))
        tryCompare(menu, "opened", true)
        shot(panel, "menu-mirroring")
        menu.close()
    }
}
