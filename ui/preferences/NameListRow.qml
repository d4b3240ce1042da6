// One row of the label or filter list of the Preferences: the name 8 px in,
// 26 px high, on the selection colour while it is the row the editor holds. A
// click asks for the row; the controller selects it.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: entry
    required property SharedGlobals globals
    required property string name
    required property int row
    required property bool selected
    signal chosen(int row)

    height: 26
    color: selected ? globals.palette.selection : "transparent"

    Text {
        horizontalAlignment: Text.AlignLeft
        x: 8
        width: entry.width - 16
        height: entry.height
        text: entry.name
        textFormat: Text.PlainText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 13
        color: entry.selected ? entry.globals.palette.selection_foreground : entry.globals.palette.foreground
        Accessible.role: Accessible.ListItem
        Accessible.name: text
        Accessible.selected: entry.selected
    }
    MouseArea {
        anchors.fill: parent
        onClicked: entry.chosen(entry.row)
    }
}
