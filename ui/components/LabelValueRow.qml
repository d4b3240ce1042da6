// One fact of a torrent: a bold label in a 110 px column, 8 px, then its value,
// which a click copies.
import QtQuick
import Ferrowisp.Ui

Item {
    id: row
    required property SharedGlobals globals
    property string label
    property string value
    implicitHeight: Math.max(label_text.implicitHeight, 18)
    // The width that shows the whole value.
    readonly property real needed_width: 118 + value_text.text_width

    Text {
        id: label_text
        width: 110
        height: row.height
        text: row.label
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.Bold
        color: row.globals.palette.foreground
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ValueText {
        id: value_text
        x: 118
        width: row.width - 118
        height: row.height
        globals: row.globals
        text: row.value
        font_size: 13
        copies: true
    }
}
