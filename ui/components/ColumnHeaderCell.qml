// One column title of the torrent list: a click sorts by it, the sort mark
// follows the sorted column, the grip resizes it, a right-press asks for the
// header menu.
import QtQuick
import Ferrowisp.Ui

Item {
    id: cell
    required property SharedGlobals globals
    required property int index
    required property string modelData
    property int sort_column: -1
    property bool sort_ascending: true
    signal sort_requested(int column)
    signal menu_requested(real window_x, real window_y)
    signal resizing(int column, real width)
    signal resized(int column, real width)
    signal reset_requested(int column)

    width: index < globals.torrent_columns.widths.length ? globals.torrent_columns.widths[index] : 0
    height: 28
    clip: true
    // The grip at the end of the title, on the left in a mirrored window.
    Mirror.children: LayoutMirroring.enabled

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: mouse => {
            if (mouse.button === Qt.LeftButton) {
                cell.sort_requested(cell.index)
            }
        }
        onPressed: mouse => {
            if (mouse.button === Qt.RightButton) {
                const at = mapToItem(null, mouse.x, mouse.y)
                cell.menu_requested(at.x, at.y)
            }
        }
    }
    Text {
        horizontalAlignment: Text.AlignLeft
        x: 6
        width: cell.width - 12
        height: 28
        text: cell.modelData + (cell.index === cell.sort_column ? (cell.sort_ascending ? "  ^" : "  v") : "")
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: cell.globals.palette.foreground
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: cell.modelData
    }
    ResizeGrip {
        x: cell.width - 8
        height: 28
        globals: cell.globals
        column_width: cell.width
        onResizing: width => cell.resizing(cell.index, width)
        onResized: width => cell.resized(cell.index, width)
        onDouble_clicked: cell.reset_requested(cell.index)
    }
}
