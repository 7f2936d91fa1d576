import QtQuick
import QtQuick.Layouts
import Tavrimo

// A screen whose folder is not built yet: its title and the size of its frame, and for a
// screen that closes, a Close button; Close and Escape show the main screen.
FocusScope {
    id: placeholder

    required property ScreenBinding screen
    property string title
    property bool closes: true

    focus: true
    Keys.onEscapePressed: event => {
        if (closes) {
            screen.showMain()
            event.accepted = true
        }
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width
        spacing: 10

        Text {
            objectName: "placeholderTitle"
            Layout.fillWidth: true
            text: placeholder.title
            font.pixelSize: Theme.titleSize
            font.weight: Font.DemiBold
            color: Theme.primaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "placeholderSize"
            Layout.fillWidth: true
            text: placeholder.screen.contentSize.width + " × " + placeholder.screen.contentSize.height
            font.pixelSize: Theme.captionSize
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
        }
        BrandButton {
            objectName: "closeButton"
            Layout.fillWidth: true
            Layout.topMargin: 6
            visible: placeholder.closes
            text: qsTranslate("Localizable", "Close")
            onClicked: placeholder.screen.showMain()
        }
    }
}
