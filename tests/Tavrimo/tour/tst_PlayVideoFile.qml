import QtQuick
import QtTest
import Tavrimo
import Tavrimo.Models
import Tavrimo.PlayVideoFile
import Tavrimo.Test

// The play-file view's stops of the screenshot tour, in the main screen's card: no TV, a
// remux at 40 %, a file playing with its slider and time, the row of a TCL TV, and a file
// the model refused. Until the main screen switches to its "Play Video File" mode itself,
// the view takes the main screen's place in the card.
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
    Component {
        id: viewComponent
        PlayVideoFile {
            deviceManager: DeviceManagerModel
            model: PlayVideoFileModel
        }
    }

    function init() {
        TestBench.reset()
    }

    // The panel on the main screen, the view in its content's place.
    function makeStage() {
        const panel = createTemporaryObject(stageComponent, tour.parent)
        panel.show()
        const content = findChild(panel.rootView, "content")
        content.item.visible = false
        const view = viewComponent.createObject(content, { width: content.width, height: content.height })
        verify(view, "the view loads")
        return { panel: panel, view: view }
    }
    function chooseTV(alias) {
        TestBench.detectTVs([["Living Room", alias]])
        TestBench.chooseTV("Living Room")
    }
    function shot(stage, state) {
        waitForRendering(stage.panel.rootView)
        verify(stage.panel.shoot("playfile-" + state), "saved " + state)
        stage.view.destroy()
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
    }

    function test_states() {
        let stage = makeStage()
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

        TestBench.reset()
        chooseTV("TCLTV")
        stage = makeStage()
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
