// One peer of the Peers page: its address, its country's flag and name, its
// state, what it sent and how many pieces it has. It takes no input.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: row
    required property SharedGlobals globals
    required property int index
    required property string address
    required property string country
    required property string downloaded
    required property var flag
    required property string pieces
    required property string status

    readonly property ColumnSet columns: globals.peer_columns
    readonly property var widths: columns.widths
    readonly property var offsets: columns.offsets
    function cell_x(i) { return i < offsets.length ? offsets[i] : 0 }
    function cell_w(i) { return i < widths.length ? widths[i] : 0 }

    height: 22
    // The cells from the line's start, each under its column's title.
    Mirror.children: LayoutMirroring.enabled
    color: index % 2 === 1 ? globals.palette.control : globals.palette.background

    ListCell { x: row.cell_x(0); width: row.cell_w(0); height: 22; globals: row.globals; text: row.address }
    Item {
        x: row.cell_x(1)
        width: row.cell_w(1)
        height: 22
        clip: true
        // The flag before the country's name in the line's direction.
        Mirror.children: LayoutMirroring.enabled
        ImageView {
            x: 6
            y: 5
            width: 16
            height: 12
            image: row.flag
            keep_aspect: true
        }
        Text {
            horizontalAlignment: Text.AlignLeft
            x: 28
            width: Math.max(0, parent.width - 34)
            height: 22
            text: row.country
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: row.globals.palette.foreground
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            maximumLineCount: 1
            Accessible.role: Accessible.StaticText
            Accessible.name: row.country
        }
    }
    ListCell { x: row.cell_x(2); width: row.cell_w(2); height: 22; globals: row.globals; text: row.status }
    ListCell {
        x: row.cell_x(3); width: row.cell_w(3); height: 22; globals: row.globals
        text: row.downloaded; alignment: Text.AlignRight
    }
    ListCell {
        x: row.cell_x(4); width: row.cell_w(4); height: 22; globals: row.globals
        text: row.pieces; alignment: Text.AlignRight
    }
}
