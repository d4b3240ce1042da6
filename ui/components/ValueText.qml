// A shown value: plain text elided at the end; a click hands it to the window's
// text hook (or, with `copies`, puts it on the clipboard), and while it is cut,
// resting on it shows the whole value.
import QtQuick
import Ferrowisp.Ui

Item {
    id: value
    required property SharedGlobals globals
    property string text
    property real font_size: 12
    property int alignment: Text.AlignLeft
    property bool copies: false
    // What the whole value needs.
    readonly property real text_width: shown.implicitWidth

    Text {
        id: shown
        anchors.fill: parent
        text: value.text
        textFormat: Text.PlainText
        font.pixelSize: value.font_size
        color: value.globals.palette.foreground
        horizontalAlignment: value.alignment
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: value.text
    }
    MouseArea {
        anchors.fill: parent
        onClicked: {
            if (value.copies) {
                value.globals.text_actions.copy_text(value.text)
            } else {
                value.globals.text_actions.activate(value.text)
            }
        }
    }
    Loader {
        anchors.fill: parent
        active: shown.truncated
        sourceComponent: HoverTooltip {
            globals: value.globals
            text: value.text
        }
    }
}
