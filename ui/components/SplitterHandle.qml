// A vertical divider to drag: a 1 px line in an 11 px grab zone; it reports the
// pointer's x in window coordinates and leaves the limits to its host. A
// double-click asks the host to put it back where it fits.
import QtQuick
import Ferrowisp.Ui

Item {
    id: handle
    required property SharedGlobals globals
    signal drag_started(real x)
    signal dragged(real x)
    signal drag_ended()
    signal fit_requested()
    width: 11

    Rectangle {
        x: 5
        width: 1
        height: handle.height
        color: area.containsMouse ? handle.globals.palette.accent : handle.globals.palette.border
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.SplitHCursor
        onPressed: mouse => handle.drag_started(mapToItem(null, mouse.x, 0).x)
        onPositionChanged: mouse => {
            if (pressed) {
                handle.dragged(mapToItem(null, mouse.x, 0).x)
            }
        }
        onReleased: handle.drag_ended()
        onDoubleClicked: handle.fit_requested()
    }
}
