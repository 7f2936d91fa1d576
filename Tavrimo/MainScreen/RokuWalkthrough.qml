import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Tavrimo
import Tavrimo.MainScreen

// The Roku network-access walkthrough in place of the main screen's content: three pages,
// each a step line, a title, a picture and two instructions with their key words in bold;
// "Previous" (grey and disabled on the first page), "Next" or "Done", and "Cancel".
FocusScope {
    id: walkthrough
    objectName: "rokuWalkthrough"

    required property MainScreenController mainScreen

    focus: true

    // A filled button of the navigation row.
    component StepButton: T.AbstractButton {
        id: stepButton
        property color fill: "#007aff"
        implicitWidth: 100
        implicitHeight: 32
        focusPolicy: Qt.NoFocus
        background: Rectangle {
            radius: 16
            color: stepButton.fill
            opacity: stepButton.pressed ? 0.8 : 1
        }
        contentItem: Text {
            text: stepButton.text
            color: "white"
            font.pixelSize: 14
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        Text {
            objectName: "rokuStep"
            Layout.fillWidth: true
            text: walkthrough.mainScreen.rokuStep
            color: Theme.secondaryText
            font.pixelSize: 14
            // Centred: clear of the card's close button.
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            objectName: "rokuTitle"
            Layout.fillWidth: true
            text: walkthrough.mainScreen.rokuTitle
            color: Theme.primaryText
            font.pixelSize: 20
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
        }
        AssetImage {
            objectName: "rokuImage"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 270
            Layout.preferredHeight: 170
            Layout.maximumWidth: walkthrough.width
            name: walkthrough.mainScreen.rokuImage
        }
        Text {
            objectName: "rokuFirstInstruction"
            Layout.fillWidth: true
            text: walkthrough.mainScreen.rokuFirstInstruction
            textFormat: Text.StyledText
            color: Theme.primaryText
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "rokuSecondInstruction"
            Layout.fillWidth: true
            text: walkthrough.mainScreen.rokuSecondInstruction
            textFormat: Text.StyledText
            color: Theme.primaryText
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Item { Layout.fillHeight: true; Layout.minimumHeight: 6 }
        Row {
            Layout.alignment: Qt.AlignHCenter
            spacing: 16
            StepButton {
                objectName: "previousButton"
                text: qsTranslate("Localizable", "Previous")
                enabled: walkthrough.mainScreen.rokuCurrentPage > 0
                fill: enabled ? "#007aff" : Qt.rgba(0.81, 0.81, 0.81, 1)
                onClicked: walkthrough.mainScreen.previousRokuPage()
            }
            StepButton {
                objectName: "nextButton"
                text: walkthrough.mainScreen.rokuIsLastPage ? qsTranslate("Localizable", "Done")
                                                            : qsTranslate("Localizable", "Next")
                onClicked: walkthrough.mainScreen.nextRokuPage()
            }
        }
        T.AbstractButton {
            objectName: "cancelButton"
            Layout.fillWidth: true
            implicitHeight: cancelText.implicitHeight + 4
            focusPolicy: Qt.NoFocus
            onClicked: walkthrough.mainScreen.cancelRokuAccessInstructions()
            contentItem: Text {
                id: cancelText
                text: qsTranslate("Localizable", "Cancel")
                color: Theme.brandColor
                font.pixelSize: Theme.captionSize
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
