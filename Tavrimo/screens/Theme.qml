pragma Singleton
import QtQuick

// The panel's colours and type sizes (in pixels, one per point), and its asset images by name.
QtObject {
    // The maker's colour: the filled buttons of the screens.
    readonly property color brandColor: "#5a3fd8"
    readonly property color brandTextColor: "#ffffff"

    // The card and what lies on it: an opaque light surface.
    readonly property color cardBackground: "#f4f4f7"
    readonly property color cardOutline: "#d3d3da"
    readonly property color primaryText: "#1d1d21"
    readonly property color secondaryText: "#6b6b74"
    readonly property color controlBackground: "#ffffff"
    readonly property color separator: "#d0d0d7"
    readonly property color errorText: "#d70015"

    readonly property int titleSize: 17
    readonly property int bodySize: 13
    readonly property int captionSize: 11
    readonly property int footnoteSize: 10

    // An image of the set (Tavrimo/screens/assets/images): "tv", "Android", "Cast",
    // "baseline_receiver", "info-blue", "installinBrowserIcon", "rokuInstructionImage1"…3;
    // a Picture's source.
    function image(name) {
        return "qrc:/Tavrimo/screens/images/" + name + ".svg"
    }
}
