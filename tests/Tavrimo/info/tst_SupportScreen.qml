import QtQuick
import QtTest
import Tavrimo
import Tavrimo.Test

// The support form in the panel: the first focus, the checks' red texts, the busy state,
// the answer, the kept address, the Messenger link, and the way back to the main screen.
TestCase {
    id: testCase
    name: "SupportScreen"
    when: windowShown
    width: 600
    height: 600

    Component {
        id: stageComponent
        PanelStage {}
    }

    property var panel

    function init() {
        TestBench.reset()
        panel = createTemporaryObject(stageComponent, testCase.parent)
        panel.show()
    }

    function item(name) {
        const found = findChild(panel.contentView, name)
        verify(found, name)
        return found
    }
    function typeEmail(text) {
        const field = item("emailField")
        field.forceActiveFocus()
        field.selectAll()
        keyClick(Qt.Key_Delete)
        for (const c of text)
            keyClick(c)
    }

    function test_firstFocusFollowsTheKeptAddress() {
        panel.showScreen(WidgetScreen.Support)
        typeEmail("ann@example.org")
        panel.screen.showMain()
        panel.showScreen(WidgetScreen.Support)
        compare(item("emailField").text, "ann@example.org", "the address survives a reopen")
        tryVerify(() => item("descriptionEditor").activeFocus)
        typeEmail("")
        panel.screen.showMain()
        panel.showScreen(WidgetScreen.Support)
        tryVerify(() => item("emailField").activeFocus)
    }

    function test_checksShowTheirRedTextAndMoveTheFocus() {
        panel.showScreen(WidgetScreen.Support)
        typeEmail("ann@example.o")
        mouseClick(item("submitButton"))
        verify(item("feedback").text.startsWith("Please enter a valid e-mail address."))
        compare(item("feedback").color, Theme.errorText)
        verify(item("emailField").activeFocus)

        typeEmail("ann@example.org")
        mouseClick(item("submitButton"))
        compare(item("feedback").text, "Please explain what issue you need our assistance with.")
        verify(item("descriptionEditor").activeFocus)
        compare(TestBench.supportUploads(), 0)
    }

    function test_sendingThenFailureKeepsTheInputs() {
        panel.showScreen(WidgetScreen.Support)
        typeEmail("ann@example.org")
        item("descriptionEditor").text = "  "
        mouseClick(item("submitButton"))
        verify(!item("submitButton").visible)
        verify(item("sendingIndicator").visible)
        verify(item("feedback").text.startsWith("If you wish to contact support"))
        tryVerify(() => TestBench.supportUploads() === 1)
        verify(TestBench.lastSupportReport().indexOf("***** User description: *****\n  \n\n") > 0)
        compare(TestBench.lastSupportEmail(), "ann@example.org")

        TestBench.answerSupportUpload(false)
        tryVerify(() => item("submitButton").visible)
        verify(item("feedback").text.startsWith("Sorry, something went wrong!\n"))
        compare(item("feedback").color, Theme.errorText)
        compare(item("emailField").text, "ann@example.org")
        compare(item("descriptionEditor").text, "  ")
    }

    function test_successLeavesHeadingMessageAndClose() {
        panel.showScreen(WidgetScreen.Support)
        typeEmail("ann@example.org")
        item("descriptionEditor").text = "No sound"
        keyClick(Qt.Key_Return)
        tryVerify(() => TestBench.supportUploads() === 1)
        TestBench.answerSupportUpload(true)
        tryVerify(() => !item("emailField").visible)
        verify(!item("descriptionEditor").visible && !item("facebookLink").visible)
        verify(!item("submitButton").visible && !item("sendingIndicator").visible)
        verify(item("heading").visible && item("closeButton").visible)
        verify(item("feedback").text.indexOf("to the e-mail address ann@example.org") > 0)
        verify(item("feedback").lineCount > 2)
        keyClick(Qt.Key_Escape)
        compare(panel.screen.name, "main")
    }

    function test_linkOpensTheMessengerPageAndCloseLeaves() {
        panel.showScreen(WidgetScreen.Support)
        mouseClick(item("facebookLink"))
        compare(TestBench.openedUrls, [TestBench.facebookPageLink])
        mouseClick(item("closeButton"))
        compare(panel.screen.name, "main")
    }
}
