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
    // Escape closes the screen wherever the focus is, the page of the active panel included
    // (which takes keys before the items see them). Only while this bulletin is the panel's
    // screen: a view being replaced no longer holds the key.
    Shortcut {
        sequence: "Escape"
        enabled: bulletin.screen.kind === WidgetScreen.Bulletin && bulletin.screen.url === bulletin.url
        onActivated: bulletin.screen.showMain()
    }
    Keys.onEscapePressed: event => {
        if (event.modifiers === Qt.NoModifier) {
            bulletin.screen.showMain()
            event.accepted = true
        }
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
            onEscapePressed: bulletin.screen.showMain()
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
                // As wide as the other information screens' Close, or its title where longer.
                Layout.preferredWidth: Math.max(100, implicitWidth)
                text: qsTranslate("Localizable", "Close")
                onClicked: bulletin.screen.showMain()
            }
        }
    }
}
