import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Tavrimo
import Tavrimo.Models
import Tavrimo.WidgetView

// The panel's root view: the card, with the close button over its top-left corner, holding
// the current screen's view above the bottom bar (the about button and the application
// menu); a progress indicator while there is no screen yet. A new view is built on each
// change of the screen. A screen's view fills the frame above the bottom bar, as wide as
// its contentSize.
FocusScope {
    id: root
    objectName: "widgetView"

    // The panel refits to the implicit size when the screen changes.
    signal sizeChange()

    // For tests: the C++ side and the current screen's view.
    readonly property WidgetView controller: view
    readonly property Item contentView: content.item

    implicitWidth: card.width
    implicitHeight: card.height
    focus: true

    // The application menu's entries: text only (the style's own entries carry images the
    // panel has no use for).
    component MenuEntry: T.MenuItem {
        id: entry
        implicitWidth: Math.max(implicitBackgroundWidth, implicitContentWidth + leftPadding + rightPadding)
        implicitHeight: 24
        leftPadding: 10
        rightPadding: 10
        font.pixelSize: Theme.bodySize
        contentItem: Text {
            text: entry.text
            font: entry.font
            color: !entry.enabled ? Theme.secondaryText : (entry.highlighted ? Theme.brandTextColor : Theme.primaryText)
            opacity: entry.enabled ? 1 : 0.6
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 4
            color: entry.highlighted && entry.enabled ? Theme.brandColor : "transparent"
        }
    }
    component MenuDivider: T.MenuSeparator {
        implicitWidth: 20
        implicitHeight: topPadding + bottomPadding + 1
        topPadding: 4
        bottomPadding: 4
        leftPadding: 6
        rightPadding: 6
        contentItem: Rectangle {
            implicitHeight: 1
            color: Theme.separator
        }
    }

    // Whether the view is on screen: shown in a shown window. Each time it turns true the
    // appear action runs. A host that keeps its window shown gives its own (tests' stage).
    property bool presented: visible && Window.window !== null && Window.window.visible

    WidgetView {
        id: view
        shown: root.presented
        onSizeChange: {
            root.rebuildContent()
            root.sizeChange()
        }
    }

    function rebuildContent() {
        content.source = ""
        if (!view.screen.hasScreen)
            return
        const properties = { screen: view.screen }
        if (view.screen.kind === WidgetScreen.Bulletin)
            properties.url = view.screen.url
        if (view.screen.kind === WidgetScreen.Main) {
            properties.deviceManager = DeviceManagerModel
            properties.mirroringEngine = MirroringEngineModel
            properties.playVideoFile = PlayVideoFileModel
        }
        content.setSource(view.contentView, properties)
    }

    Rectangle {
        id: card
        objectName: "card"
        anchors.centerIn: parent
        width: view.cardSize.width
        height: view.cardSize.height
        radius: 24
        color: Theme.cardBackground
        border.color: Theme.cardOutline

        Item {
            id: frame
            objectName: "contentFrame"
            // Centred: the card's padding on every side.
            x: (card.width - width) / 2
            y: (card.height - height) / 2
            width: view.contentSize.width
            height: view.contentSize.height

            BusyIndicator {
                objectName: "progressIndicator"
                anchors.centerIn: parent
                visible: !view.screen.hasScreen
                running: visible
            }

            ColumnLayout {
                anchors.fill: parent
                visible: view.screen.hasScreen
                spacing: 0

                Loader {
                    id: content
                    objectName: "content"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    focus: true
                }

                RowLayout {
                    objectName: "bottomBar"
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    Layout.bottomMargin: 10
                    spacing: 0

                    SymbolButton {
                        objectName: "aboutButton"
                        symbol: "info.circle"
                        onClicked: view.showAbout()
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    SymbolButton {
                        id: menuButton
                        objectName: "menuButton"
                        symbol: "ellipsis.circle"
                        onClicked: menu.open()

                        T.Menu {
                            id: menu
                            objectName: "applicationMenu"
                            // Asked each time the menu opens.
                            property bool canCheckForUpdates: true
                            // As wide as its widest item; above the button, its right
                            // edge at the button's.
                            width: {
                                let widest = implicitWidth
                                for (let i = 0; i < count; ++i)
                                    widest = Math.max(widest, itemAt(i).implicitWidth + leftPadding + rightPadding)
                                return widest
                            }
                            x: menuButton.width - width
                            y: -height - 4
                            implicitWidth: Math.max(implicitBackgroundWidth, contentWidth + leftPadding + rightPadding)
                            implicitHeight: Math.max(implicitBackgroundHeight, contentHeight + topPadding + bottomPadding)
                            height: implicitHeight
                            padding: 4
                            contentItem: ListView {
                                implicitHeight: contentHeight
                                model: menu.contentModel
                                interactive: false
                                currentIndex: menu.currentIndex
                            }
                            background: Rectangle {
                                radius: 6
                                color: Theme.controlBackground
                                border.color: Theme.separator
                            }
                            onAboutToShow: canCheckForUpdates = view.canCheckForUpdates()

                            MenuEntry {
                                objectName: "checkForUpdatesItem"
                                text: qsTranslate("Localizable", "Check for updates")
                                enabled: menu.canCheckForUpdates
                                onTriggered: view.checkForUpdates()
                            }
                            MenuEntry {
                                objectName: "facebookItem"
                                text: qsTranslate("Localizable", "Request support on Facebook")
                                onTriggered: view.requestSupportOnFacebook()
                            }
                            MenuEntry {
                                objectName: "supportItem"
                                text: qsTranslate("Localizable", "Submit diagnostic information")
                                onTriggered: view.submitDiagnosticInformation()
                            }
                            MenuDivider {}
                            MenuEntry {
                                objectName: "iOSVersionItem"
                                text: qsTranslate("Localizable", "Do you have an iPhone or iPad?")
                                onTriggered: view.showIOSVersion()
                            }
                            MenuEntry {
                                objectName: "androidVersionItem"
                                text: qsTranslate("Localizable", "Do you have an Android?")
                                onTriggered: view.showAndroidVersion()
                            }
                            MenuDivider {}
                            MenuEntry {
                                objectName: "quitItem"
                                text: view.quitTitle
                                onTriggered: view.quit()
                            }
                        }
                    }
                }
            }
        }

        SymbolButton {
            objectName: "closeWidgetButton"
            x: 12
            y: 12
            symbol: "xmark.circle"
            pointSize: 14
            bold: true
            onClicked: view.close()
        }
    }
}
