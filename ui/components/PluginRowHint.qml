// The gear button at the end of a plugin row: a flat 24 px square with a hover
// fill, a click while enabled, and a tooltip.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: hint
    required property SharedGlobals globals
    property bool usable: true
    property string tooltip
    signal clicked()
    width: 24
    height: 24
    radius: 4
    color: area.containsMouse && usable ? globals.palette.control : "transparent"

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: hint.usable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: {
            if (hint.usable) {
                hint.clicked()
            }
        }
    }
    GearIcon {
        x: 4
        y: 4
        color: hint.usable ? hint.globals.palette.foreground
                           : hint.globals.palette.mix(hint.globals.palette.foreground, hint.globals.palette.background, 0.6)
    }
    HoverTooltip {
        globals: hint.globals
        text: hint.tooltip
    }
}
