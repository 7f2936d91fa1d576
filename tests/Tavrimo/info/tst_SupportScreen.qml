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

    // The address is checked first: the two-letter last label passes, any characters may
    // stand before the "@"; a short or numeric last label, a trailing blank, "_" after the
    // "@" and nothing before it fail. A valid address with no description moves on to it.
    function test_checksShowTheirRedTextAndMoveTheFocus_data() {
        return [
            {tag: "ordinary", email: "ann@example.org", valid: true},
            {tag: "two-letter label", email: "ann@mail.example.co", valid: true},
            {tag: "blanks before @", email: "a n n@example.org", valid: true},
            {tag: "one-letter label", email: "ann@example.o", valid: false},
            {tag: "digit in label", email: "ann@example.or9", valid: false},
            {tag: "trailing blank", email: "ann@example.org ", valid: false},
            {tag: "_ after @", email: "ann@exa_mple.org", valid: false},
            {tag: "nothing before @", email: "@example.org", valid: false},
        ]
    }
    function test_checksShowTheirRedTextAndMoveTheFocus(data) {
        panel.showScreen(WidgetScreen.Support)
        typeEmail(data.email)
        compare(item("emailField").text, data.email)
        mouseClick(item("submitButton"))
        const feedback = item("feedback")
        compare(feedback.color, Theme.errorText)
        if (data.valid) {
            compare(feedback.text, "Please explain what issue you need our assistance with.")
            verify(item("descriptionEditor").activeFocus)
        } else {
            verify(feedback.text.startsWith("Please enter a valid e-mail address."), feedback.text)
            verify(item("emailField").activeFocus)
        }
        compare(TestBench.supportUploads(), 0)
    }

    // Return and Enter submit from anywhere but the description editor, where Return is a
    // new line; once sending, a second press starts nothing.
    function test_returnSubmitsExceptInTheDescription_data() {
        return [
            {tag: "Return in the address", key: Qt.Key_Return, inEditor: false},
            {tag: "Enter in the address", key: Qt.Key_Enter, inEditor: false},
            {tag: "Return in the description", key: Qt.Key_Return, inEditor: true},
        ]
    }
    function test_returnSubmitsExceptInTheDescription(data) {
        panel.showScreen(WidgetScreen.Support)
        typeEmail("ann@example.org")
        const editor = item("descriptionEditor")
        editor.forceActiveFocus()
        keyClick("x")
        if (!data.inEditor)
            item("emailField").forceActiveFocus()
        keyClick(data.key)
        if (data.inEditor) {
            compare(editor.text, "x\n")
            verify(item("submitButton").visible && !item("sendingIndicator").visible)
            return
        }
        verify(item("sendingIndicator").visible)
        keyClick(data.key)
        tryVerify(() => TestBench.supportUploads() === 1)
        wait(20) // the profile is at hand: a second upload would have come by now
        compare(TestBench.supportUploads(), 1)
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
        // The long message is scrolled into view, whole.
        const body = item("formBody")
        tryVerify(() => item("feedback").mapToItem(body, 0, item("feedback").height).y <= body.height + 0.5)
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
