import QtQuick
import QtQuick.Layouts
import Tavrimo
import Tavrimo.Bulletin

// The bulletin screen: the bulletin's page above a row with the Close button; Close and
// Escape show the main screen.
FocusScope {
    id: bulletin
    objectName: "bulletin"

    required property ScreenBinding screen
    // The bulletin page.
    required property url url

    focus: true

    // Escape closes the screen wherever the focus is, the page included.
    Shortcut {
        sequence: "Escape"
        onActivated: bulletin.screen.showMain()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        BulletinWebView {
            objectName: "bulletinPage"
            Layout.fillWidth: true
            Layout.fillHeight: true
            url: bulletin.url
            focus: true
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 0

            Item {
                Layout.fillWidth: true
            }
            BrandButton {
                objectName: "closeButton"
                text: qsTranslate("Localizable", "Close")
                onClicked: bulletin.screen.showMain()
            }
        }
    }
}
