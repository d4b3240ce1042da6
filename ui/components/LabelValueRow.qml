// One fact of a torrent: a bold label in a column of `label_width` (110 px
// unless its host widens it for a language's longer labels), 8 px, then its
// value, which a click copies. A label longer than its column wraps there
// between words, never inside one, and the row asks for the height that shows
// it whole (`needed_height`).
import QtQuick
import Ferrowisp.Ui

Item {
    id: row
    required property SharedGlobals globals
    property string label
    property string value
    property real label_width: 110
    // The label's width on one line, for a host that fits its rows' column to it.
    // (A pixel over the advance: a line laid out to exactly its advance may still wrap.)
    readonly property real natural_label_width: Math.ceil(Math.max(metrics.advanceWidth, metrics.boundingRect.width)) + 1
    implicitHeight: Math.max(label_text.implicitHeight, 18)
    // The label first in the line's direction: on the right in a mirrored window.
    Mirror.children: LayoutMirroring.enabled
    // The width that shows the whole value.
    readonly property real needed_width: label_width + 8 + value_text.text_width
    // The height that shows the whole label: 26 px, more for a wrapped one.
    readonly property real needed_height: Math.max(26, Math.ceil(label_text.implicitHeight) + 8)

    TextMetrics {
        id: metrics
        font: label_text.font
        text: row.label
    }
    Text {
        id: label_text
        horizontalAlignment: Text.AlignLeft
        width: row.label_width
        height: row.height
        text: row.label
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.Bold
        wrapMode: Text.WordWrap
        color: row.globals.palette.foreground
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ValueText {
        id: value_text
        x: row.label_width + 8
        width: row.width - row.label_width - 8
        height: row.height
        globals: row.globals
        text: row.value
        font_size: 13
        copies: true
    }
}
