import QtQuick
import Tavrimo
import Tavrimo.Test

// The panel's root view on a stage as large as its card, as the panel hosts it. The stage
// is drawn from the start, but the view counts as on screen only while the stage is
// presented: not at first (no screen yet, the progress card), then from show() on (the
// appear action: the main screen) until hide(). A TestCase item is never visible itself, so
// a test makes the stage on the test window's content item:
//     Component { id: stageComponent; PanelStage {} }
//     const panel = createTemporaryObject(stageComponent, testCase.parent)
//     panel.show(); panel.showScreen(WidgetScreen.About); panel.shoot("")
Item {
    id: stage

    readonly property Item rootView: loader.item
    readonly property QtObject controller: rootView ? rootView.controller : null
    readonly property ScreenBinding screen: controller ? controller.screen : null
    // The current screen's view.
    readonly property Item contentView: rootView ? rootView.contentView : null
    // How often the view asked the panel to refit.
    property int sizeChanges: 0
    // Whether the view is on screen (the panel's window shown).
    property bool presented: false

    width: rootView ? rootView.implicitWidth : 0
    height: rootView ? rootView.implicitHeight : 0

    function show() {
        presented = true
        forceActiveFocus()
    }
    function hide() {
        presented = false
    }
    function showScreen(kind) {
        screen.assign(kind)
    }
    // Saves the stage as "<screen>[-<state>].png" ("none" while there is no screen) when the
    // tour asks for pictures; the name's first part is the screen whose card size the tour
    // checks.
    function shoot(state) {
        const base = screen.hasScreen ? screen.name : "none"
        return TestBench.saveScreenshot(stage, state ? base + "-" + state : base)
    }

    Loader {
        id: loader
        focus: true
        // In place of the window's visibility, which a test window keeps: not on screen when
        // made, then as the stage is presented.
        Component.onCompleted: setSource("qrc:/Tavrimo/WidgetView/WidgetView.qml", { presented: false })
        onLoaded: item.presented = Qt.binding(() => stage.presented)
    }
    Connections {
        target: loader.item
        function onSizeChange() {
            stage.sizeChanges++
        }
    }
}
