// The header of a details list: bold titles side by side at the widths its host
// keeps, a resize grip at each cell's right edge, and a right-press that asks
// for the header menu at the pointer (window coordinates).
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: header
    required property SharedGlobals globals
    property var titles: []
    property var column_widths: []
    signal column_resizing(int index, real width)
    signal column_resized(int index, real width)
    signal column_grip_double_clicked(int index)
    signal header_menu_requested(point position)
    color: globals.palette.control
    height: 24
    // The titles from the line's start, over their columns.
    Mirror.children: LayoutMirroring.enabled

    Row {
        Repeater {
            model: header.titles
            delegate: Item {
                id: cell
                required property int index
                required property string modelData
                width: index < header.column_widths.length ? header.column_widths[index] : 0
                height: 24
                clip: true
                // The grip at the title's end.
                Mirror.children: LayoutMirroring.enabled

                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.RightButton
                    onPressed: mouse => header.header_menu_requested(mapToItem(null, mouse.x, mouse.y))
                }
                Text {
                    horizontalAlignment: Text.AlignLeft
                    x: 6
                    width: cell.width - 12
                    height: 24
                    text: cell.modelData
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.weight: Font.Bold
                    color: header.globals.palette.foreground
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: cell.modelData
                }
                ResizeGrip {
                    x: cell.width - 8
                    height: 24
                    globals: header.globals
                    column_width: cell.width
                    onResizing: width => header.column_resizing(cell.index, width)
                    onResized: width => header.column_resized(cell.index, width)
                    onDouble_clicked: header.column_grip_double_clicked(cell.index)
                }
            }
        }
    }
}
