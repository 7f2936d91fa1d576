import QtQuick
import QtTest
import Tavrimo
import Tavrimo.Test

// The support form's states: a check's red text, sending, a failed upload, and submitted.
TestCase {
    id: tour
    name: "SupportTour"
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

    function shot(panel, state) {
        waitForRendering(panel.rootView)
        verify(panel.shoot(state), "saved " + panel.screen.name + " " + state)
    }

    function test_states() {
        const panel = createTemporaryObject(stageComponent, tour.parent)
        panel.show()
        panel.showScreen(WidgetScreen.Support)
        const controller = findChild(panel.contentView, "supportController")
        controller.email = "ann@example"
        controller.submit()
        shot(panel, "error")

        controller.email = "ann@example.org"
        controller.issueDescription = "The TV shows the picture, but there is no sound."
        controller.submit()
        tryVerify(() => TestBench.supportUploads() === 1)
        shot(panel, "sending")

        TestBench.answerSupportUpload(false)
        tryVerify(() => !controller.isSubmitting)
        shot(panel, "failed")

        controller.submit()
        tryVerify(() => TestBench.supportUploads() === 2)
        TestBench.answerSupportUpload(true)
        tryVerify(() => controller.isSubmitted)
        shot(panel, "submitted")
        controller.email = ""
    }
}
