import QtQuick
import QtTest
import Tavrimo
import Tavrimo.Test

// The help in the panel: reached from "Can't find your TV?", its text, Return scanning and
// going back, "Contact Support" going to support without a scan.
TestCase {
    id: testCase
    name: "TVDetectionHelp"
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

    function test_theHelpScansAgainOrLeadsToSupport() {
        const panel = createTemporaryObject(stageComponent, testCase.parent)
        panel.show()
        panel.rootView.forceActiveFocus()
        mouseClick(findChild(panel.contentView, "noTVsFindTVLink"))
        compare(panel.screen.name, "tvDetectionHelp")
        compare(panel.rootView.implicitHeight, 472)
        const help = panel.contentView
        compare(findChild(help, "detectionTitle").text, "Can't find your TV?")
        verify(findChild(help, "helpText").text.indexOf("same local network") >= 0)
        compare(findChild(help, "helpTextView").visible, true)
        compare(findChild(help, "scanAgainButton").visible, true)
        compare(findChild(help, "contactSupportButton").visible, true)

        keyClick(Qt.Key_Return)
        compare(TestBench.reloads, 1)
        compare(panel.screen.name, "main")
        compare(panel.rootView.implicitHeight, 452)

        panel.showScreen(WidgetScreen.TVDetectionHelp)
        mouseClick(findChild(panel.contentView, "contactSupportButton"))
        compare(panel.screen.name, "support")
        compare(TestBench.reloads, 1)
    }
}
