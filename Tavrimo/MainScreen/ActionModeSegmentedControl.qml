import QtQuick
import QtQuick.Layouts
import Tavrimo

// The switch between the main screen's modes: one segment per mode, side by side, the
// selected one raised on a light rounded plate.
Rectangle {
    id: control

    // The mode shown (the index of its title); pressing a segment asks for its mode.
    property int selection: 0
    property var titles: []
    signal picked(int mode)

    implicitHeight: row.implicitHeight + 4
    radius: 8
    color: Qt.rgba(0.5, 0.5, 0.5, 0.18)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 2
        spacing: 0

        Repeater {
            model: control.titles

            delegate: Item {
                id: segment
                required property int index
                required property string modelData
                readonly property bool selected: control.selection === index

                objectName: "modeSegment_" + index
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: label.implicitHeight + 10

                Rectangle {
                    anchors.fill: parent
                    radius: 6
                    color: Theme.controlBackground
                    opacity: segment.selected ? 1 : 0
                    border.width: segment.selected ? 0.5 : 0
                    border.color: Qt.rgba(0, 0, 0, 0.12)
                    Behavior on opacity {
                        NumberAnimation { duration: 150; easing.type: Easing.InOutQuad }
                    }
                }
                Text {
                    id: label
                    anchors.fill: parent
                    anchors.leftMargin: 4
                    anchors.rightMargin: 4
                    text: segment.modelData
                    color: Theme.primaryText
                    font.pixelSize: 12
                    font.weight: segment.selected ? Font.DemiBold : Font.Normal
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 8
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: control.picked(segment.index)
                }
            }
        }
    }
}
