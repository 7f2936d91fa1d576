import QtQuick
import QtQuick.Layouts
import Tavrimo

// Placeholder of BulletinView: its title, size and the page it is given; Close and Escape
// show the main screen.
ScreenPlaceholder {
    id: bulletin
    objectName: "bulletin"
    title: "BulletinView"

    // The bulletin page.
    required property url url

    Text {
        objectName: "bulletinUrl"
        anchors.top: parent.top
        width: parent.width
        text: bulletin.url
        font.pixelSize: Theme.captionSize
        color: Theme.secondaryText
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideMiddle
    }
}
