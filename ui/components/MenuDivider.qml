// A separator of the program's own menus: a 7 px band with a 1 px line 3 px
// below its top, in the menu's border colour.
import QtQuick
import Ferrowisp.Ui

Item {
    id: divider
    required property SharedGlobals globals
    height: 7

    Rectangle {
        y: 3
        width: divider.width
        height: 1
        color: divider.globals.palette.border
    }
}
