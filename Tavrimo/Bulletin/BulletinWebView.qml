import QtQuick
import QtWebEngine
import Tavrimo
import Tavrimo.Bulletin

// The bulletin's page in a web view, with the view's coordinator: the page loads once, when
// the view is made; the coordinator answers every navigation, is told of the user's presses
// and activating keys, and stops a load that runs past its limit. Escape given to the view is
// announced. Its corners are rounded with a radius of 4 by a frame in the card's colour drawn
// over them.
Item {
    id: host

    // The page to show.
    required property url url
    // Escape while the page has the focus (the screen closes on it).
    signal escapePressed()
    // For tests.
    readonly property alias webView: webView
    readonly property alias coordinator: coordinator

    BulletinWebViewCoordinator {
        id: coordinator
        onLoadTimedOut: webView.stop()
    }

    WebEngineView {
        id: webView
        objectName: "bulletinWebView"
        anchors.fill: parent
        focus: true
        backgroundColor: Theme.controlBackground
        settings.javascriptCanOpenWindows: false

        Component.onCompleted: url = host.url
        onNavigationRequested: request => coordinator.webView(request)
        onLoadingChanged: loadingInfo => {
            if (loadingInfo.status === WebEngineView.LoadStartedStatus)
                coordinator.loadStarted()
            else
                coordinator.loadEnded()
        }
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Escape && event.modifiers === Qt.NoModifier) {
                host.escapePressed()
                event.accepted = true
                return
            }
            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space)
                coordinator.userActed()
            event.accepted = false
        }
    }

    // Sees each press and lets it through to the page.
    MouseArea {
        objectName: "bulletinPressWatch"
        anchors.fill: webView
        acceptedButtons: Qt.AllButtons
        onPressed: mouse => {
            coordinator.userActed()
            mouse.accepted = false
        }
    }

    Rectangle {
        anchors.fill: webView
        anchors.margins: -4
        radius: 8
        color: "transparent"
        border.width: 4
        border.color: Theme.cardBackground
    }
}
