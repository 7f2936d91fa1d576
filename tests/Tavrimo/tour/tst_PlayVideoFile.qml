import QtQuick
import QtTest
import Tavrimo
import Tavrimo.Models
import Tavrimo.PlayVideoFile
import Tavrimo.Test

// The play-file view's stops of the screenshot tour: the main screen switched to its "Play
// Video File" mode with no TV chosen, a remux at 40 %, a file playing with its slider
// and time, the row of a TCL TV, and a file the model refused.
TestCase {
    id: tour
    name: "PlayVideoFileTour"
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

    // The panel on the main screen, switched to the play-file mode as a user switches it.
    function makeStage() {
        const panel = createTemporaryObject(stageComponent, tour.parent)
        panel.show()
        const segment = findChild(panel.contentView, "modeSegment_1")
        verify(segment, "the mode switch shows")
        mouseClick(segment)
        tryVerify(() => findChild(panel.contentView, "playVideoFile") !== null, 5000, "the play-file view loads")
        wait(300) // the switch's plate slides over
        return { panel: panel, view: findChild(panel.contentView, "playVideoFile") }
    }
    function chooseTV(alias) {
        TestBench.detectTVs([["Living Room", alias]])
        TestBench.chooseTV("Living Room")
    }
    function shot(stage, state) {
        waitForRendering(stage.panel.rootView)
        verify(stage.panel.shoot("playfile-" + state), "saved " + state)
    }
    function play(fields) {
        const all = { transportState: 1, mediaFileURL: "file:///videos/clip.mp4", dlnaFileURL: "file:///videos/clip.mp4",
                      isPlayingFile: true }
        for (const key in fields)
            all[key] = fields[key]
        TestBench.setFilePlayback(all)
        tryCompare(PlayVideoFileModel, "transportState", all.transportState)
    }
    // The clip dropped and its picture shown.
    function dropClip(stage) {
        verify(TestBench.dropFiles(findChild(stage.view, "dropZone"), [TestBench.mediaFile("clip.mp4")]))
        tryCompare(stage.view.controller, "grabbing", false, 10000)
        // The model's own preparation ends in its play request before the stop sets the
        // playback's fields, so that it does not reach into a later stop.
        tryVerify(() => TestBench.filePlaybackRequests().some(request => request.startsWith("play ")), 10000,
                  "the model plays the clip: " + TestBench.filePlaybackRequests())
    }

    function test_states() {
        // The main screen chooses a TV as soon as it finds one: the choice is taken back.
        TestBench.detectTVs([["Living Room", "FireTV"]])
        let stage = makeStage()
        TestBench.chooseTV("")
        tryCompare(stage.view.controller, "hasDevice", false)
        shot(stage, "nodevice")

        chooseTV("FireTV")
        stage = makeStage()
        TestBench.setFilePlayback({ mediaFileURL: "file:///videos/holiday.mkv", isPreparingFile: true, remuxProgress: 0.4,
                                    statusMessage: "Preparing the media file…" })
        tryCompare(findChild(stage.view, "preparation"), "visible", true)
        shot(stage, "preparing")

        TestBench.reset()
        chooseTV("FireTV")
        stage = makeStage()
        dropClip(stage)
        play({ sdkDuration: 7322, trackPosition: 3725, isSeekingEnabled: true })
        tryCompare(findChild(stage.view, "timeLabel"), "text", "01:02:05 / 02:02:02")
        shot(stage, "playing")

        // A TCL TV chosen beside the Fire TV that lets the main screen show its modes.
        TestBench.reset()
        TestBench.detectTVs([["Den", "FireTV"], ["Living Room", "TCLTV"]])
        stage = makeStage()
        TestBench.chooseTV("Living Room")
        dropClip(stage)
        play({ sdkDuration: 7322, trackPosition: 3725,
               informationMessage: "Use your Remote Control to Stop the video playback" })
        tryCompare(findChild(stage.view, "informationLine"), "visible", true)
        shot(stage, "tcl")

        TestBench.reset()
        chooseTV("FireTV")
        stage = makeStage()
        verify(TestBench.dropFiles(findChild(stage.view, "dropZone"), [TestBench.mediaFile("notes.txt")]))
        tryVerify(() => PlayVideoFileModel.errorMessage !== undefined, 10000, "the model refuses the text")
        tryCompare(stage.view.controller, "grabbing", false, 10000)
        shot(stage, "refused")
    }
}
