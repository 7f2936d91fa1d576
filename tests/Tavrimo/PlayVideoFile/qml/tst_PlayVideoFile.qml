import QtQuick
import QtTest
import Tavrimo
import Tavrimo.Models
import Tavrimo.PlayVideoFile
import Tavrimo.Test

// The play-file view offscreen over the bench's file-playback model (the real model over a
// recording facade) and its device manager: what shows for each TV and model state, the
// keys, the slider, and drops handed to the model.
TestCase {
    id: testCase
    name: "PlayVideoFile"
    when: windowShown
    width: 300
    height: 420

    Component {
        id: viewComponent
        PlayVideoFile {
            width: 300
            deviceManager: DeviceManagerModel
            model: PlayVideoFileModel
        }
    }
    function init() {
        TestBench.reset()
    }

    function makeView() {
        const view = createTemporaryObject(viewComponent, testCase.parent)
        verify(view, "the view loads")
        return view
    }
    function item(view, name) {
        const found = findChild(view, name)
        verify(found, name)
        return found
    }
    function chooseTV(view, alias) {
        TestBench.detectTVs([["Kitchen", alias]])
        TestBench.chooseTV("Kitchen")
        tryCompare(view.controller, "hasDevice", true)
    }
    // A file playing on the TV (fields given override).
    function play(fields) {
        const all = { transportState: 1, mediaFileURL: "file:///videos/clip.mp4", dlnaFileURL: "file:///videos/clip.mp4",
                      isPlayingFile: true }
        for (const key in fields)
            all[key] = fields[key]
        TestBench.setFilePlayback(all)
    }
    function shows(view, name) {
        return item(view, name).visible
    }

    function test_withoutATVNothingCanBeChosenOrPlayed() {
        const view = makeView()
        TestBench.setFilePlayback({ mediaFileURL: "file:///videos/clip.mp4", dlnaFileURL: "file:///videos/clip.mp4" })
        tryCompare(item(view, "playbackArea"), "visible", true)
        verify(shows(view, "dropPrompt"))
        compare(item(view, "browseFilesButton").enabled, false)
        compare(item(view, "playOnTVButton").enabled, false)
        compare(view.controller.browseFiles(), false)
        const zone = item(view, "dropZone")
        compare(TestBench.dropFiles(zone, [TestBench.mediaFile("notes.txt")]), false)
        compare(view.controller.hasFile, false)
        compare(TestBench.filePlaybackRequests(), [])

        // The zone still lights up under a drag of files.
        compare(zone.targeted, false)
        TestBench.hoverFiles(zone, [TestBench.mediaFile("notes.txt")])
        compare(zone.targeted, true)
        TestBench.leaveDrag(zone)
        compare(zone.targeted, false)

        chooseTV(view, "FireTV")
        compare(item(view, "browseFilesButton").enabled, true)
        compare(item(view, "playOnTVButton").enabled, true)
        // Only a local file is taken.
        compare(TestBench.dropFiles(zone, ["https://videos.example/clip.mp4"]), false)
        compare(view.controller.hasFile, false)
        mouseClick(item(view, "playOnTVButton"))
        // The model sends the prepared file to the TV.
        tryVerify(() => TestBench.filePlaybackRequests().join() === "play file:///videos/clip.mp4", 5000,
                  "Play on TV plays the prepared file: " + TestBench.filePlaybackRequests())
    }

    function test_transportRowFollowsTheTV_data() {
        return [
            { tag: "playing", alias: "FireTV", state: 1, playPause: true, symbol: "pause.fill" },
            { tag: "paused", alias: "FireTV", state: 2, playPause: true, symbol: "play.fill" },
            { tag: "TCL playing", alias: "TCLTV", state: 1, playPause: false },
            { tag: "TCL stopped", alias: "TCLTV", state: 3, playPause: false },
            { tag: "Toshiba playing", alias: "ToshibaTV", state: 1, playPause: false },
            { tag: "Toshiba paused", alias: "ToshibaTV", state: 2, playPause: false },
            { tag: "Toshiba stopped", alias: "ToshibaTV", state: 3, playPause: true, symbol: "play.fill" },
        ]
    }
    function test_transportRowFollowsTheTV(row) {
        const view = makeView()
        chooseTV(view, row.alias)
        play({ transportState: row.state })
        tryCompare(item(view, "transportRow"), "visible", true)
        compare(shows(view, "playOnTVButton"), false)
        tryCompare(PlayVideoFileModel, "transportState", row.state)
        compare(shows(view, "playPauseButton"), row.playPause)
        verify(shows(view, "stopButton"))
        if (row.playPause)
            compare(item(view, "playPauseButton").symbol, row.symbol)
    }

    function test_timeline() {
        const view = makeView()
        chooseTV(view, "FireTV")
        // The TV does not know the length: no slider, no time; the buttons stay.
        play({ sdkDuration: 0, trackPosition: 12 })
        tryCompare(item(view, "transportRow"), "visible", true)
        compare(shows(view, "positionSlider"), false)
        compare(shows(view, "timeLabel"), false)
        verify(shows(view, "playPauseButton"))
        verify(shows(view, "stopButton"))

        play({ sdkDuration: 7322, trackPosition: 3725, isSeekingEnabled: true })
        tryCompare(item(view, "timeLabel"), "text", "01:02:05 / 02:02:02")
        verify(shows(view, "positionSlider"))
        compare(item(view, "positionSlider").enabled, true)
        fuzzyCompare(item(view, "positionSlider").value, 3725 / 7322, 1e-9)

        // Seeking refused by the TV: the slider stays but is disabled.
        play({ isSeekingEnabled: false })
        tryCompare(item(view, "positionSlider"), "enabled", false)
    }

    function test_sliderSeeksWhenLetGo() {
        const view = makeView()
        chooseTV(view, "FireTV")
        play({ sdkDuration: 100, trackPosition: 10, isSeekingEnabled: true })
        tryCompare(PlayVideoFileModel, "transportState", 1)
        const slider = item(view, "positionSlider")
        tryCompare(slider, "enabled", true)
        mousePress(slider, slider.width * 0.75, slider.height / 2)
        mouseMove(slider, slider.width * 0.8, slider.height / 2)
        // The TV's position does not move the knob under the finger.
        play({ trackPosition: 20 })
        wait(50)
        verify(slider.value > 0.7, "the knob stays where it is dragged: " + slider.value)
        compare(TestBench.filePlaybackRequests(), [])
        mouseRelease(slider, slider.width * 0.8, slider.height / 2)
        const fraction = view.controller.sliderValue
        verify(Math.abs(fraction - 0.8) < 0.05, "let go at 0.8: " + fraction)
        // The model sends the seek once no other release follows for a second.
        tryVerify(() => TestBench.filePlaybackRequests().some(request => request.startsWith("seek ")), 5000)
        const seconds = Number(TestBench.filePlaybackRequests().find(request => request.startsWith("seek ")).slice(5))
        fuzzyCompare(seconds, fraction * 100, 1e-6)
    }

    function test_preparation_data() {
        return [
            { tag: "remux at 40 %", progress: 0.4, determinate: true },
            { tag: "probing", progress: null, determinate: false },
        ]
    }
    function test_preparation(row) {
        const view = makeView()
        chooseTV(view, "FireTV")
        TestBench.setFilePlayback({ mediaFileURL: "file:///videos/clip.mkv", isPreparingFile: true,
                                    remuxProgress: row.progress, statusMessage: "Preparing the media file…" })
        tryCompare(item(view, "preparation"), "visible", true)
        const bar = item(view, "preparationProgress")
        compare(bar.indeterminate, !row.determinate)
        if (row.determinate)
            fuzzyCompare(bar.value, row.progress, 1e-9)
        compare(item(view, "statusLine").text, "Preparing the media file…")
        compare(shows(view, "playbackArea"), false)

        TestBench.setFilePlayback({ isPreparingFile: false })
        tryCompare(item(view, "preparation"), "visible", false)
        verify(shows(view, "playOnTVButton"))
    }

    function test_anErrorHidesThePlaybackArea() {
        const view = makeView()
        chooseTV(view, "FireTV")
        TestBench.setFilePlayback({ mediaFileURL: "file:///videos/clip.mp4" })
        tryCompare(item(view, "playbackArea"), "visible", true)
        TestBench.setFilePlayback({ errorMessage: "Sorry, this file is not supported",
                                    informationMessage: "Use your Remote Control to Stop the video playback" })
        tryCompare(item(view, "playbackArea"), "visible", false)
        verify(shows(view, "errorLine"))
        compare(item(view, "errorLine").text, "Sorry, this file is not supported")
        verify(shows(view, "informationLine"))
        compare(item(view, "errorLine").maximumLineCount, 2)
        compare(item(view, "informationLine").maximumLineCount, 2)
    }

    function test_spaceAndEscapeReachTheModel() {
        const view = makeView()
        chooseTV(view, "FireTV")
        play({ sdkDuration: 60 })
        tryCompare(PlayVideoFileModel, "transportState", 1)
        tryCompare(item(view, "transportRow"), "visible", true)
        keyClick(Qt.Key_Space)
        tryVerify(() => TestBench.filePlaybackRequests().join() === "pause", 5000, "Space pauses the file")
        keyClick(Qt.Key_Escape)
        tryVerify(() => TestBench.filePlaybackRequests().indexOf("stop") >= 0, 5000, "Escape stops the file")

        // Where the row has no play/pause button, Space does nothing.
        TestBench.reset()
        chooseTV(view, "TCLTV")
        play({})
        tryCompare(PlayVideoFileModel, "transportState", 1)
        tryCompare(item(view, "transportRow"), "visible", true)
        compare(item(view, "playPauseButton").visible, false)
        keyClick(Qt.Key_Space)
        wait(20)
        compare(TestBench.filePlaybackRequests(), [])
    }

    // The real model: the file goes to it at once, its picture follows from a worker.
    function test_aDroppedFileGoesToTheModelThenShowsItsPicture() {
        const view = makeView()
        chooseTV(view, "FireTV")
        const clip = TestBench.mediaFile("clip.mp4")
        verify(TestBench.dropFiles(item(view, "dropZone"), [clip, TestBench.mediaFile("notes.txt")]))
        compare(PlayVideoFileModel.mediaFileURL, clip.toString())
        compare(view.controller.grabbing, true)
        compare(view.controller.hasThumbnail, false)
        compare(item(view, "fileName").text, "clip.mp4")
        verify(shows(view, "fileIcon"))
        compare(item(view, "fileIcon").name, "film")
        compare(shows(view, "browseFilesButton"), false)

        tryCompare(view.controller, "grabbing", false, 10000)
        verify(view.controller.hasThumbnail)
        const thumbnail = item(view, "thumbnail")
        verify(thumbnail.visible)
        // 160 x 120 fitted into 120 x 80, shown at most 50 high.
        compare(thumbnail.implicitWidth, 107)
        compare(thumbnail.implicitHeight, 80)
        compare(thumbnail.height, 50)

        // A text file: handed over too, the model refuses it, and the icon stays.
        verify(TestBench.dropFiles(item(view, "dropZone"), [TestBench.mediaFile("notes.txt")]))
        compare(item(view, "fileName").text, "notes.txt")
        tryCompare(view.controller, "grabbing", false, 10000)
        compare(view.controller.hasThumbnail, false)
        verify(shows(view, "fileIcon"))
        compare(item(view, "fileIcon").name, "doc")
        tryVerify(() => PlayVideoFileModel.errorMessage !== undefined, 10000, "the model refuses the text")
        compare(shows(view, "playbackArea"), false)
    }

    function test_aNewViewStartsEmptyWhileTheModelKeepsPlaying() {
        chooseTV(makeView(), "FireTV")
        play({ sdkDuration: 100, trackPosition: 50 })
        const view = makeView()
        tryCompare(item(view, "transportRow"), "visible", true)
        verify(shows(view, "dropPrompt"))
        compare(view.controller.selectedFileName, "")
    }
}
