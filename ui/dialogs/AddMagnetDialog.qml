// The Add magnet links window: one line that says what to paste, a multi-line
// input for magnet links and bare info hashes, one per line, and Cancel and
// Add at the right. It reports the two buttons; the controller reads
// `magnet_text` itself. It prefers 560 × 300 px, never more height than the
// screen's limit, and any height it gets beyond its rows goes to the input.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import Ferrowisp.Ui

Window {
    id: root
    required property SharedGlobals globals
    // A language written right to left mirrors the whole window.
    LayoutMirroring.enabled: globals.translator.right_to_left
    LayoutMirroring.childrenInherit: true
    readonly property WindowPalette pal: globals.palette
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }

    property alias magnet_text: magnet_input.text

    signal accepted()
    signal cancelled()

    // Padding, the explanation, the buttons and the two gaps; the input gets the rest.
    readonly property real rows_height: 24 + explanation.implicitHeight + 10 + 10 + buttons.height
    readonly property real minimum_content_width: Math.max(explanation.implicitWidth, buttons.implicitWidth) + 24
    readonly property real limit: isNaN(globals.screen_limit.max_height) ? 100000 : globals.screen_limit.max_height

    title: t("add_magnet_link_s")
    color: pal.background
    width: 560
    height: Math.min(300, limit)
    minimumWidth: minimum_content_width
    minimumHeight: Math.min(rows_height, limit)
    maximumHeight: limit

    FocusScope {
        anchors.fill: parent
        focus: true
        // Escape is the Cancel button, from wherever the focus is.
        Keys.onEscapePressed: event => {
            root.cancelled()
            event.accepted = true
        }

        Text {
            id: explanation
            x: 12
            y: 12
            width: parent.width - 24
            text: root.t("add_magnet_link_s_description")
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: root.pal.foreground
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        DialogTextArea {
            id: magnet_input
            objectName: "magnet_input"
            globals: root.globals
            focus: true
            x: 12
            y: explanation.y + explanation.height + 10
            width: parent.width - 24
            height: Math.max(0, buttons.y - 10 - y)
        }
        Row {
            id: buttons
            x: parent.width - 12 - width
            y: parent.height - 12 - height
            height: 32
            spacing: 8
            DialogButton {
                objectName: "cancel_button"
                globals: root.globals
                height: parent.height
                text: root.t("cancel")
                onClicked: root.cancelled()
            }
            DialogButton {
                objectName: "add_button"
                globals: root.globals
                height: parent.height
                primary: true
                text: root.t("add")
                onClicked: root.accepted()
            }
        }
    }
}
