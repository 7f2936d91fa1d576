import QtQuick

// The panel's content until the screens' root view takes its place: the card with the
// application's name. A root view emits sizeChange() when its implicit size changes with
// its screen; the panel then refits.
Rectangle {
    id: card
    objectName: "panelPlaceholder"

    signal sizeChange()

    implicitWidth: 348
    implicitHeight: 422
    radius: 24
    color: "#f4f5f7"
    border.color: "#d0d4da"

    Text {
        objectName: "applicationName"
        anchors.centerIn: parent
        text: Qt.application.name
        font.pixelSize: 22
        font.bold: true
        color: "#1d1f23"
    }
}
