// The framed text inside every tooltip: one line with 6 px padding, or, in the
// wide mode of the help badges, wrapped at 320 px with 8 px padding. The text
// is shown as plain text.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: bubble
    required property SharedGlobals globals
    property string text
    property bool wide: false
    readonly property real padding: wide ? 8 : 6

    // The wrapped width in the wide mode: the frame hugs the lines, not the one long line.
    implicitWidth: label.width + 2 * padding
    implicitHeight: label.implicitHeight + 2 * padding
    color: globals.palette.control
    border.width: 1
    border.color: globals.palette.border
    radius: 4

    Text {
        id: label
        x: bubble.padding
        y: bubble.padding
        width: bubble.wide ? Math.min(implicitWidth, 320) : implicitWidth
        text: bubble.text
        textFormat: Text.PlainText
        wrapMode: bubble.wide ? Text.Wrap : Text.NoWrap
        font.pixelSize: 12
        color: bubble.globals.palette.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
