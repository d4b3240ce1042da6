// One fact of a torrent: a bold label in a 110 px column, 8 px, then its value,
// which a click copies. A label longer than its column wraps there, and the
// row asks for the height that shows it whole (`needed_height`).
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
    // The height that shows the whole label: 26 px, more for a wrapped one.
    readonly property real needed_height: Math.max(26, Math.ceil(label_text.implicitHeight) + 8)

    Text {
        id: label_text
        width: 110
        height: row.height
        text: row.label
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.Bold
        wrapMode: Text.Wrap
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
