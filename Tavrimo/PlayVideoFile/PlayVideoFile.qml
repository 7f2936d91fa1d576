import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import QtQuick.Layouts
import Tavrimo
import Tavrimo.PlayVideoFile

// The view of the main screen's "Play Video File" mode: the drop zone with "Browse Files"
// (or the chosen file's picture and name), the model's error and information lines, the
// preparation's progress, and the playback area: the position slider and the transport
// row while a file plays, "Play on TV" otherwise. The decisions are the controller's; the
// model is the file-playback model.
Item {
    id: playVideoFile
    objectName: "playVideoFile"

    // The main screen's own Roku-instructions flag, handed in; this view leaves it alone.
    property bool showRokuLimitedInstructions: false
    required property QtObject deviceManager
    required property QtObject model
    readonly property alias controller: controller

    implicitWidth: 300
    function accent(opacity) {
        return Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, opacity)
    }
    implicitHeight: column.implicitHeight

    PlayVideoFileController {
        id: controller
        model: playVideoFile.model
        deviceManager: playVideoFile.deviceManager
    }

    ColumnLayout {
        id: column
        width: parent.width
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4

        // --- The drop zone ---
        Rectangle {
            id: dropZone
            objectName: "dropZone"
            readonly property bool targeted: dropArea.containsDrag

            Layout.fillWidth: true
            implicitHeight: zoneContent.implicitHeight + 16
            radius: 12
            gradient: Gradient {
                GradientStop { position: 0; color: playVideoFile.accent(dropZone.targeted ? 0.18 : 0.06) }
                GradientStop { position: 1; color: playVideoFile.accent(dropZone.targeted ? 0.10 : 0.02) }
            }

            // The dashed outline inside the rounded shape.
            Canvas {
                id: outline
                objectName: "dropZoneOutline"
                anchors.fill: parent
                readonly property color strokeColor: dropZone.targeted ? Theme.accent : Theme.separator
                onStrokeColorChanged: requestPaint()
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()
                onPaint: {
                    const context = getContext("2d")
                    context.reset()
                    context.strokeStyle = strokeColor
                    context.lineWidth = 1
                    context.setLineDash([5, 3])
                    context.beginPath()
                    context.roundedRect(0.5, 0.5, width - 1, height - 1, dropZone.radius - 0.5, dropZone.radius - 0.5)
                    context.stroke()
                }
            }

            ColumnLayout {
                id: zoneContent
                anchors.centerIn: parent
                width: parent.width
                spacing: 10

                // The chosen file: its picture (the file-type icon until a frame comes) and name.
                Item {
                    objectName: "filePicture"
                    visible: controller.hasFile
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: controller.hasThumbnail ? thumbnail.width : 50
                    implicitHeight: controller.hasThumbnail ? thumbnail.height : 50

                    ThumbnailImage {
                        id: thumbnail
                        objectName: "thumbnail"
                        visible: controller.hasThumbnail
                        image: controller.thumbnail
                        radius: 4
                        // At most 50 high, shape kept.
                        height: Math.min(50, implicitHeight)
                        width: implicitHeight > 0 ? implicitWidth * height / implicitHeight : 0
                    }
                    Symbol {
                        objectName: "fileIcon"
                        anchors.centerIn: parent
                        visible: !controller.hasThumbnail
                        name: controller.fileIcon
                        color: Theme.secondaryText
                        pointSize: 40
                    }
                }
                Text {
                    objectName: "fileName"
                    visible: controller.hasFile
                    Layout.fillWidth: true
                    leftPadding: 8
                    rightPadding: 8
                    text: controller.selectedFileName
                    font.pixelSize: Theme.captionSize
                    color: Theme.primaryText
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    horizontalAlignment: Text.AlignHCenter
                }

                // No file yet: the prompt and "Browse Files".
                Symbol {
                    objectName: "dropSymbol"
                    visible: !controller.hasFile
                    Layout.alignment: Qt.AlignHCenter
                    name: "square.and.arrow.down"
                    color: Theme.secondaryText
                    pointSize: 22
                }
                Text {
                    objectName: "dropPrompt"
                    visible: !controller.hasFile
                    Layout.fillWidth: true
                    text: qsTranslate("Localizable", "Drop a video file here", "FilePlayback")
                    font.pixelSize: 12
                    color: Theme.secondaryText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Button {
                    id: browseButton
                    objectName: "browseFilesButton"
                    visible: !controller.hasFile
                    enabled: controller.hasDevice
                    Layout.alignment: Qt.AlignHCenter
                    leftPadding: 14
                    rightPadding: 14
                    topPadding: 5
                    bottomPadding: 5
                    focusPolicy: Qt.NoFocus
                    text: qsTranslate("Localizable", "Browse Files", "FilePlayback")
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    contentItem: Text {
                        text: browseButton.text
                        font: browseButton.font
                        color: Theme.primaryText
                        opacity: browseButton.enabled ? 1 : 0.4
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: height / 2
                        color: Theme.controlBackground
                        border.color: Theme.separator
                        border.width: 0.5
                        opacity: browseButton.down ? 0.7 : 1
                    }
                    onClicked: controller.browseFiles()
                }
            }

            DropArea {
                id: dropArea
                objectName: "dropArea"
                anchors.fill: parent
                keys: ["text/uri-list"]
                // Refused without a TV or without a file; the zone still lights up under the drag.
                onDropped: drop => {
                    if (controller.dropFiles(drop.urls))
                        drop.acceptProposedAction()
                    else
                        drop.accepted = false
                }
            }
        }

        // --- The model's lines ---
        Text {
            objectName: "errorLine"
            visible: playVideoFile.model.errorMessage !== undefined
            Layout.fillWidth: true
            text: playVideoFile.model.errorMessage ?? ""
            font.pixelSize: Theme.captionSize
            color: Theme.errorText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            objectName: "informationLine"
            visible: playVideoFile.model.informationMessage !== undefined
            Layout.fillWidth: true
            text: playVideoFile.model.informationMessage ?? ""
            font.pixelSize: Theme.captionSize
            color: Theme.informationText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
        }

        // --- The preparation ---
        ColumnLayout {
            objectName: "preparation"
            visible: controller.showsPreparation
            Layout.fillWidth: true
            spacing: 6
            // A small bar: filled to the remux's progress, or a sweep while it is unknown.
            T.ProgressBar {
                id: progressBar
                objectName: "preparationProgress"
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 160
                implicitHeight: 6
                from: 0
                to: 1
                indeterminate: !controller.progressDeterminate
                value: controller.progressValue
                background: Rectangle {
                    radius: height / 2
                    color: Theme.separator
                }
                contentItem: Item {
                    clip: true
                    Rectangle {
                        visible: !progressBar.indeterminate
                        width: parent.width * progressBar.visualPosition
                        height: parent.height
                        radius: height / 2
                        color: Theme.accent
                    }
                    Rectangle {
                        id: sweep
                        visible: progressBar.indeterminate
                        width: parent.width / 3
                        height: parent.height
                        radius: height / 2
                        color: Theme.accent
                        NumberAnimation on x {
                            running: progressBar.indeterminate && progressBar.visible
                            from: -sweep.width
                            to: progressBar.width
                            duration: 1200
                            loops: Animation.Infinite
                        }
                    }
                }
            }
            Text {
                objectName: "statusLine"
                visible: playVideoFile.model.statusMessage !== undefined
                Layout.fillWidth: true
                text: playVideoFile.model.statusMessage ?? ""
                font.pixelSize: Theme.captionSize
                color: Theme.secondaryText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
        }

        // --- The playback area ---
        ColumnLayout {
            objectName: "playbackArea"
            visible: controller.showsPlaybackArea
            Layout.fillWidth: true
            spacing: 4

            Slider {
                id: slider
                objectName: "positionSlider"
                visible: controller.showsTransport && controller.showsTimeline
                enabled: controller.sliderEnabled
                Layout.fillWidth: true
                from: 0
                to: 1
                value: controller.sliderValue
                onMoved: controller.sliderValue = value
                onPressedChanged: pressed ? controller.beginSeek() : controller.endSeek()
            }
            RowLayout {
                objectName: "transportRow"
                visible: controller.showsTransport
                Layout.fillWidth: true
                spacing: 8

                SymbolButton {
                    id: playPauseButton
                    objectName: "playPauseButton"
                    visible: controller.showsPlayPause
                    implicitWidth: 28
                    implicitHeight: 28
                    symbol: controller.playPauseSymbol
                    color: Theme.primaryText
                    pointSize: 18
                    onClicked: playVideoFile.model.togglePlayPause()
                }
                SymbolButton {
                    id: stopButton
                    objectName: "stopButton"
                    implicitWidth: 28
                    implicitHeight: 28
                    symbol: "stop.fill"
                    color: Theme.primaryText
                    pointSize: 18
                    onClicked: playVideoFile.model.stopPlayback()
                }
                Item {
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "timeLabel"
                    visible: controller.showsTimeline
                    text: controller.timeText
                    font.pixelSize: Theme.footnoteSize
                    color: Theme.secondaryText
                }
            }
            BrandButton {
                objectName: "playOnTVButton"
                visible: !controller.showsTransport
                enabled: controller.hasDevice
                Layout.fillWidth: true
                text: qsTranslate("Localizable", "Play on TV")
                onClicked: playVideoFile.model.togglePlayPause()
            }
        }
    }

    // The transport's keys, wherever the focus is in the window.
    Shortcut {
        sequence: "Space"
        enabled: playPauseButton.visible && playPauseButton.enabled
        onActivated: playPauseButton.clicked()
    }
    Shortcut {
        sequence: "Escape"
        enabled: stopButton.visible && stopButton.enabled
        onActivated: stopButton.clicked()
    }
}
