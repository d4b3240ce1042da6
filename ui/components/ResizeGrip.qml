// The resize strip at the end edge of a column header cell (the left one in a
// mirrored window): drag to resize (never below 40 px), double-click to reset.
// Widths are computed from the pointer in window coordinates, so the moving
// grip does not feed back.
import QtQuick
import Ferrowisp.Ui

Item {
    id: grip
    required property SharedGlobals globals
    // The width of the column it resizes.
    property real column_width: 0
    signal resizing(real width)
    signal resized(real width)
    signal double_clicked()
    width: 8
    // The line at the column's edge; a mirrored column widens as the grip moves left.
    Mirror.children: LayoutMirroring.enabled

    property real start_width: 0
    property real start_x: 0

    Rectangle {
        x: 7
        width: 1
        height: grip.height
        color: area.containsMouse ? grip.globals.palette.accent : grip.globals.palette.border
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        cursorShape: Qt.SplitHCursor
        preventStealing: true
        onPressed: mouse => {
            grip.start_width = grip.column_width
            grip.start_x = mapToItem(null, mouse.x, 0).x
        }
        onPositionChanged: mouse => {
            if (pressed) {
                const moved = mapToItem(null, mouse.x, 0).x - grip.start_x
                grip.resizing(Math.max(40, grip.start_width + (grip.LayoutMirroring.enabled ? -moved : moved)))
            }
        }
        onReleased: grip.resized(grip.column_width)
        onDoubleClicked: grip.double_clicked()
    }
}
