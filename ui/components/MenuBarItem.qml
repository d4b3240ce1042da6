// One title of the menu bar: as wide as its text plus 24 px, highlighted while
// its menu is open or the pointer is on it. It reports clicks and the start of
// hovering; opening and closing menus is its host's.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: item
    required property SharedGlobals globals
    property string text
    property bool open: false
    signal clicked()
    signal hovered()

    width: title.implicitWidth + 24
    color: open || area.containsMouse ? globals.palette.control : "transparent"

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: item.clicked()
        onContainsMouseChanged: {
            if (containsMouse) {
                item.hovered()
            }
        }
    }
    Text {
        id: title
        x: 12
        height: item.height
        text: item.text
        textFormat: Text.PlainText
        font.pixelSize: 13
        color: item.globals.palette.foreground
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: item.text
    }
}
