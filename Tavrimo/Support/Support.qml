import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Tavrimo
import Tavrimo.Support

// The support form: the address and the description, the message or the contact hint, the
// Messenger link, Close (Escape) and Submit (Return), which a busy indicator replaces while
// the report is sent. Once sent, only the heading, the message and Close remain.
FocusScope {
    id: support
    objectName: "support"

    required property ScreenBinding screen

    focus: true
    Keys.onEscapePressed: event => {
        support.screen.showMain()
        event.accepted = true
    }
    // Submit is the default button: Return (or Enter) submits wherever the editor, which takes
    // it as a new line, leaves it unused.
    Keys.onReturnPressed: event => support.defaultAction(event)
    Keys.onEnterPressed: event => support.defaultAction(event)
    function defaultAction(event) {
        if (descriptionEditor.activeFocus || controller.isSubmitted) {
            event.accepted = false
            return
        }
        controller.submit()
        event.accepted = true
    }

    SupportController {
        id: controller
        objectName: "supportController"
        onFocusedFieldChanged: support.applyFocus()
    }

    function applyFocus() {
        if (controller.focusedField === SupportController.EmailField)
            emailField.forceActiveFocus()
        else if (controller.focusedField === SupportController.DescriptionField)
            descriptionEditor.forceActiveFocus()
    }
    // The focus the user moves is the form's too, so that a later move to the same field
    // takes effect.
    function noteFocus(hasFocus, field) {
        if (hasFocus)
            controller.focusedField = field
        else if (controller.focusedField === field)
            controller.focusedField = SupportController.NoField
    }
    Component.onCompleted: controller.appear()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        Text {
            objectName: "heading"
            Layout.fillWidth: true
            text: qsTranslate("Localizable", "Submit diagnostic information")
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: Theme.primaryText
            wrapMode: Text.Wrap
        }
        // The inputs and the message scroll when a long message leaves them no room.
        C.ScrollView {
            id: body
            objectName: "formBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            C.ScrollBar.horizontal.policy: C.ScrollBar.AlwaysOff
            C.ScrollBar.vertical.policy: contentHeight > availableHeight ? C.ScrollBar.AlwaysOn : C.ScrollBar.AsNeeded

            // A new message is scrolled into view, whole. The layout may place it after the
            // change is announced (its lines wrap, the inputs above come or go), so it is
            // followed until the viewer scrolls.
            property bool followsFeedback: false
            function revealFeedback() {
                if (!followsFeedback)
                    return
                const flick = body.contentItem
                const bottom = feedback.y + feedback.height
                if (bottom > flick.contentY + body.availableHeight)
                    flick.contentY = Math.max(0, bottom - body.availableHeight)
            }
            onAvailableHeightChanged: Qt.callLater(body.revealFeedback)
            Connections {
                target: controller
                function onFeedbackChanged() {
                    body.followsFeedback = true
                    Qt.callLater(body.revealFeedback)
                }
            }
            Connections {
                target: body.contentItem
                function onMovementStarted() {
                    body.followsFeedback = false
                }
            }

            ColumnLayout {
                width: body.availableWidth
                spacing: 8

                Text {
                    Layout.fillWidth: true
                    visible: !controller.isSubmitted
                    text: qsTranslate("Localizable", "Please enter your e-mail to identify the data:")
                    font.pixelSize: 12
                    color: Theme.primaryText
                    wrapMode: Text.Wrap
                }
                C.TextField {
                    id: emailField
                    objectName: "emailField"
                    Layout.fillWidth: true
                    visible: !controller.isSubmitted
                    text: controller.email
                    font.pixelSize: 12
                    onTextEdited: controller.email = text
                    onActiveFocusChanged: support.noteFocus(activeFocus, SupportController.EmailField)
                }
                Text {
                    Layout.fillWidth: true
                    visible: !controller.isSubmitted
                    text: qsTranslate("Localizable", "Please describe the issue in detail:")
                    font.pixelSize: 12
                    color: Theme.primaryText
                    wrapMode: Text.Wrap
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 80
                    visible: !controller.isSubmitted
                    radius: 4
                    color: Theme.controlBackground
                    border.width: 1
                    border.color: Theme.separator
                    C.ScrollView {
                        anchors.fill: parent
                        anchors.margins: 1
                        contentWidth: availableWidth
                        C.TextArea {
                            id: descriptionEditor
                            objectName: "descriptionEditor"
                            text: controller.issueDescription
                            font.pixelSize: 12
                            wrapMode: TextEdit.Wrap
                            background: null
                            onTextChanged: controller.issueDescription = text
                            onActiveFocusChanged: support.noteFocus(activeFocus, SupportController.DescriptionField)
                        }
                    }
                }
                Text {
                    id: feedback
                    objectName: "feedback"
                    Layout.fillWidth: true
                    text: controller.feedbackMessage !== "" ? controller.feedbackMessage : controller.contactHint
                    font.pixelSize: 12
                    color: controller.feedbackMessage !== "" && controller.feedbackIsError ? Theme.errorText : Theme.secondaryText
                    wrapMode: Text.Wrap
                    onYChanged: Qt.callLater(body.revealFeedback)
                    onHeightChanged: Qt.callLater(body.revealFeedback)
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: "facebookLink"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                visible: !controller.isSubmitted
                text: qsTranslate("Localizable", "Contact support on Facebook")
                font.pixelSize: 12
                font.weight: Font.DemiBold
                font.underline: linkArea.containsMouse
                color: Theme.brandColor
                MouseArea {
                    id: linkArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: controller.contactSupportOnFacebook()
                }
            }
            Item {
                Layout.fillWidth: true
                visible: controller.isSubmitted
            }
            BrandButton {
                objectName: "closeButton"
                text: qsTranslate("Localizable", "Close")
                onClicked: support.screen.showMain()
            }
            C.BusyIndicator {
                objectName: "sendingIndicator"
                // In Submit's place, as wide.
                Layout.preferredWidth: submitButton.implicitWidth
                Layout.preferredHeight: 24
                visible: !controller.isSubmitted && controller.isSubmitting
                running: visible
            }
            BrandButton {
                id: submitButton
                objectName: "submitButton"
                visible: !controller.isSubmitted && !controller.isSubmitting
                text: qsTranslate("Localizable", "Submit")
                onClicked: controller.submit()
            }
        }
    }
}
