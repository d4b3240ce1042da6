// The frame of a drop-down menu: popup background, 1 px border, radius 6. Its
// entries are its children, stacked by their own y.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: frame
    required property SharedGlobals globals
    color: globals.palette.popup_background
    border.width: 1
    border.color: globals.palette.border
    radius: 6

    // A click on a grey entry or a divider stays in the menu.
    MouseArea {
        anchors.fill: parent
    }
}
