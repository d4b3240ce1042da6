// One toolbar button, 34 x 30: its icon in the middle, a hover fill, half
// opacity and dropped clicks while it is not usable, and a tooltip that opens
// whether it is usable or not. The icon is its child.
import QtQuick
import Ferrowisp.Ui

Item {
    id: button
    required property SharedGlobals globals
    property bool usable: true
    // The alternative-speed button's look while the alternative limits are on.
    property bool tinted: false
    property string tooltip
    // What a disabled icon is drawn in.
    readonly property color dimmed_color: globals.palette.mix(globals.palette.foreground,
                                                              globals.palette.background, 0.45)
    default property alias icon: slot.data
    signal clicked()

    width: 34
    height: 30
    opacity: usable ? 1.0 : 0.5

    Rectangle {
        anchors.fill: parent
        radius: 5
        color: button.tinted ? button.globals.palette.mix(button.globals.palette.accent,
                                                          button.globals.palette.background, 0.35)
                             : (area.containsMouse && button.usable ? button.globals.palette.control : "transparent")
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: button.usable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: {
            if (button.usable) {
                button.clicked()
            }
        }
    }
    Item {
        id: slot
        anchors.fill: parent
    }
    HoverTooltip {
        globals: button.globals
        text: button.tooltip
    }
}
