import QtQuick
import QtTest
import Tavrimo
import Tavrimo.Test

// The about and companion-application screens in the panel: their texts, the QR code in
// the room left, and Close and Escape back to the main screen (the support form's too).
TestCase {
    id: testCase
    name: "InfoScreens"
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

    function item(panel, name) {
        const found = findChild(panel.contentView, name)
        verify(found, name)
        return found
    }

    function test_closeAndEscapeLeaveToTheMainScreen_data() {
        return [{tag: "about", kind: WidgetScreen.About}, {tag: "iOSVersion", kind: WidgetScreen.IOSVersion},
                {tag: "androidVersion", kind: WidgetScreen.AndroidVersion},
                {tag: "support", kind: WidgetScreen.Support}]
    }
    function test_closeAndEscapeLeaveToTheMainScreen(data) {
        const panel = createTemporaryObject(stageComponent, testCase.parent)
        panel.show()
        panel.showScreen(data.kind)
        compare(panel.screen.name, data.tag)
        mouseClick(item(panel, "closeButton"))
        compare(panel.screen.name, "main", "Close")
        panel.showScreen(data.kind)
        keyClick(Qt.Key_Escape)
        compare(panel.screen.name, "main", "Escape")
    }

    function test_aboutShowsNameVersionAndThisYear() {
        const panel = createTemporaryObject(stageComponent, testCase.parent)
        panel.show()
        panel.showScreen(WidgetScreen.About)
        verify(item(panel, "appName").text.length > 0)
        verify(item(panel, "versionString").text.startsWith("Version "))
        const year = new Date().getFullYear()
        verify(item(panel, "copyrightString").text.indexOf("Copyright © ") === 0)
        verify(item(panel, "copyrightString").text.indexOf(String(year)) > 0
               || item(panel, "copyrightString").text.indexOf(String(year - 1)) > 0)
        compare(item(panel, "copyButton").toolTipText, "Copy version info")
        // Close, wider than its label, shows it centred.
        const close = item(panel, "closeButton")
        const label = findChild(close, "label")
        verify(close.width > label.width + 20)
        const labelCentre = () => label.mapToItem(close, label.width / 2, 0).x
        tryVerify(() => Math.abs(labelCentre() - close.width / 2) < 1, 1000, "centred: " + labelCentre())
        // The picture fills the room it is given as far as its proportions allow.
        const picture = item(panel, "aboutBox")
        verify(picture.valid)
        const drawn = picture.paintedRect
        fuzzyCompare(drawn.width / drawn.height, 240 / 160, 0.001)
        verify(Math.abs(drawn.width - picture.width) < 0.5 || Math.abs(drawn.height - picture.height) < 0.5)
    }

    function test_companionScreensShowTheCodeBetweenHeadingAndInstruction_data() {
        return [{tag: "android", kind: WidgetScreen.AndroidVersion, title: " for your Android phone or tablet",
                 instruction: "Scan this QR Code on your Android"},
                {tag: "ios", kind: WidgetScreen.IOSVersion, title: " for your iPhone or iPad",
                 instruction: "Scan this QR Code with your iPhone camera"}]
    }
    function test_companionScreensShowTheCodeBetweenHeadingAndInstruction(data) {
        const panel = createTemporaryObject(stageComponent, testCase.parent)
        panel.show()
        panel.showScreen(data.kind)
        const title = item(panel, "title")
        verify(title.text.startsWith("Download ") && title.text.endsWith(data.title), title.text)
        verify(title.text.length > ("Download " + data.title).length, "the application's name")
        const instruction = item(panel, "instruction")
        compare(instruction.text, data.instruction)
        const code = item(panel, "qrCode")
        verify(code.hasCode)
        const square = code.mapToItem(panel.contentView, code.codeRect)
        verify(square.width >= 150, "the code takes the room left: " + square.width)
        compare(square.width, square.height)
        const titleBottom = title.mapToItem(panel.contentView, 0, title.height).y
        const instructionTop = instruction.mapToItem(panel.contentView, 0, 0).y
        verify(square.y >= titleBottom && square.y + square.height <= instructionTop)
    }
}
