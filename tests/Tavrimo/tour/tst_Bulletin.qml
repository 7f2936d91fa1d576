import QtQuick
import QtTest
import Tavrimo
import Tavrimo.Test

// The bulletin's stop of the screenshot tour: its card with a page of the bench's loopback
// server, loaded.
TestCase {
    id: tour
    name: "BulletinTour"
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

    function test_bulletin() {
        TestBench.reset()
        const panel = createTemporaryObject(stageComponent, tour.parent)
        panel.show()
        const page = TestBench.pageURL("bulletin.html")
        verify(page !== "", "the bench's page server listens")
        panel.screen.assignBulletin(page)
        const webView = findChild(panel.contentView, "bulletinWebView")
        verify(webView)
        tryCompare(webView, "title", "Spring update", 20000)
        tryCompare(webView, "loading", false)
        // The engine paints the loaded page in a frame or two.
        wait(500)
        waitForRendering(panel.rootView)
        verify(panel.shoot(""), "saved bulletin")
    }
}
