import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Tavrimo
import Tavrimo.TVDetectionHelp

// The help shown when no TV is found: the title, the program's help text (or an empty
// space when it could not be read), "Scan Again" (Return) and "Contact Support".
FocusScope {
    id: help
    objectName: "tvDetectionHelp"

    required property ScreenBinding screen
    property TVDetectionHelpController controller: TVDetectionHelpController {
        screen: help.screen
    }

    focus: true
    Keys.onReturnPressed: controller.scanAgain()
    Keys.onEnterPressed: controller.scanAgain()

    ColumnLayout {
        anchors.fill: parent
        spacing: 16

        Text {
            objectName: "detectionTitle"
            Layout.fillWidth: true
            Layout.maximumHeight: 2 * 26
            text: qsTranslate("Localizable", "Can't find your TV?")
            color: Theme.primaryText
            font.pixelSize: 20
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 2
            fontSizeMode: Text.Fit
            minimumPixelSize: 10
        }
        ScrollView {
            objectName: "helpTextView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: help.controller.hasHelpText
            ScrollBar.vertical.policy: ScrollBar.AlwaysOn
            contentWidth: availableWidth
            Text {
                objectName: "helpText"
                width: parent.width
                text: help.controller.helpText
                textFormat: Text.PlainText
                color: Theme.primaryText
                font.pixelSize: Theme.captionSize
                wrapMode: Text.Wrap
                rightPadding: 10
            }
        }
        Item {
            objectName: "helpTextSpacer"
            Layout.fillHeight: true
            visible: !help.controller.hasHelpText
        }
        BrandButton {
            objectName: "scanAgainButton"
            Layout.fillWidth: true
            symbol: "arrow.clockwise"
            text: qsTranslate("Localizable", "Scan Again")
            onClicked: help.controller.scanAgain()
        }
        T.AbstractButton {
            objectName: "contactSupportButton"
            Layout.alignment: Qt.AlignHCenter
            leftPadding: 12
            rightPadding: 12
            implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
            implicitHeight: contentItem.implicitHeight + 4
            focusPolicy: Qt.NoFocus
            onClicked: help.controller.contactSupport()
            contentItem: Text {
                text: qsTranslate("Localizable", "Contact Support")
                color: Theme.brandColor
                font.pixelSize: Theme.captionSize
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
