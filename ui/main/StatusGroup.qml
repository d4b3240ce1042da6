// One group of the status bar: a 13 px icon 6.5 px from the top, 5 px, the
// value text (never elided), and the tooltip over the whole group. The icon is
// the group's child, 13 px square; the group places it.
import QtQuick
import Ferrowisp.Ui

Item {
    id: group
    required property SharedGlobals globals
    property string value
    property string tooltip
    readonly property bool tooltip_shown: tip.shown
    default property alias icon: icon_box.data

    implicitWidth: 18 + label.implicitWidth
    implicitHeight: 26
    width: implicitWidth
    height: 26

    Item {
        id: icon_box
        y: 6.5
        width: 13
        height: 13
    }
    Text {
        id: label
        x: 18
        height: 26
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 12
        color: group.globals.palette.foreground
        text: group.value
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    HoverTooltip {
        id: tip
        globals: group.globals
        text: group.tooltip
    }
}
