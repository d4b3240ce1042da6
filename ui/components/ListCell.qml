// One text cell of a list row: 6 px in from both edges (plus `indent` on the
// left), vertically centred, elided when it does not fit (`truncated` then);
// `dim` greys it with the palette's background. The text is plain, never markup.
import QtQuick
import Ferrowisp.Ui

Item {
    id: cell
    required property SharedGlobals globals
    property string text
    property real indent: 0
    property int alignment: Text.AlignLeft
    property real font_size: 12
    property color color: globals.palette.foreground
    property bool dim: false
    readonly property bool truncated: label.truncated
    // The indent where a line starts: on the right in a mirrored row.
    Mirror.children: LayoutMirroring.enabled

    Text {
        id: label
        x: cell.indent + 6
        width: cell.width - 12 - cell.indent
        height: cell.height
        visible: width > 0
        text: cell.text
        textFormat: Text.PlainText
        font.pixelSize: cell.font_size
        horizontalAlignment: cell.alignment
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        color: cell.dim ? cell.globals.palette.mix(cell.color, cell.globals.palette.background, 0.45) : cell.color
        Accessible.role: Accessible.StaticText
        Accessible.name: cell.text
    }
}
