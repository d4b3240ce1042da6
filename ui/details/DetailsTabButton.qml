// One tab of the details panel's tab bar: its icon and label on a body with
// rounded top corners; the selected one is in the page's background with a
// bold label and the accent line under it, the others muted. A click reports
// itself; the selection is the panel's.
import QtQuick
import Ferrowisp.Ui

Item {
    id: tab
    required property SharedGlobals globals
    property string text
    property bool selected: false
    default property alias icon: icon_slot.data
    signal clicked()

    readonly property color muted: globals.palette.mix(globals.palette.foreground, globals.palette.background, 0.85)
    readonly property color icon_color: selected ? globals.palette.accent : muted
    width: 10 + 16 + 6 + label.implicitWidth + 12
    height: 28
    // The icon before the label in the line's direction.
    Mirror.children: LayoutMirroring.enabled

    Rectangle {
        anchors.fill: parent
        radius: 5
        color: tab.selected ? tab.globals.palette.background
                            : (area.containsMouse ? tab.globals.palette.control : "transparent")
        // The lower corners are square.
        Rectangle {
            y: parent.height - 6
            width: parent.width
            height: 6
            color: parent.color
        }
    }
    Item {
        id: icon_slot
        x: 10
        y: 6
        width: 16
        height: 16
    }
    Text {
        id: label
        x: 32
        height: 28
        text: tab.text
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: tab.selected ? Font.Bold : Font.Normal
        color: tab.selected ? tab.globals.palette.foreground : tab.muted
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: tab.text
    }
    Rectangle {
        visible: tab.selected
        y: 26
        width: tab.width
        height: 2
        color: tab.globals.palette.accent
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tab.clicked()
    }
}
