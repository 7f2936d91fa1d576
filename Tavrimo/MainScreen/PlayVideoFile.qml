import QtQuick
import QtQuick.Layouts
import Tavrimo

// Placeholder of PlayVideoFile, the view of the main screen's "Play Video File" mode: its
// title. The main screen hands it the binding to its own Roku-instructions flag (here the
// property it sets to true to open the Roku walkthrough), the device-manager model and the
// file-playback model.
Item {
    id: playVideoFile
    objectName: "playVideoFile"

    property bool showRokuLimitedInstructions: false
    required property QtObject deviceManager
    required property QtObject model

    implicitHeight: title.implicitHeight

    Text {
        id: title
        objectName: "placeholderTitle"
        width: parent.width
        text: "PlayVideoFile"
        font.pixelSize: Theme.titleSize
        font.weight: Font.DemiBold
        color: Theme.primaryText
        horizontalAlignment: Text.AlignHCenter
    }
}
