// A transfer chart of the toolbar: a framed box with its label in the corner
// and the filled area of the recent rates, whose path the controller computes
// in a 60 x 100 box. Dragging its right edge resizes it (48 to 320 px), a
// double click asks for the default width, and resting on it shows the rates.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: chart
    required property SharedGlobals globals
    property string label
    property string graph_commands
    property color graph_color: "transparent"
    property string tooltip
    signal resized(real width)
    signal resize_done(real width)
    signal reset_width()

    property real drag_start_width: 0
    property real drag_start_x: 0

    height: 26
    color: globals.palette.control
    border.width: 1
    border.color: globals.palette.border
    radius: 4

    PathShape {
        x: 1
        y: 1
        width: chart.width - 2
        height: 24
        view_box: 60
        view_box_height: 100
        stretch: true
        commands: chart.graph_commands
        color: chart.globals.palette.with_alpha(chart.graph_color, 0.65)
    }
    Text {
        x: 5
        y: 2
        text: chart.label
        textFormat: Text.PlainText
        font.pixelSize: 9
        color: chart.globals.palette.with_alpha(chart.globals.palette.foreground, 0.65)
        Accessible.role: Accessible.StaticText
        Accessible.name: chart.label
    }
    MouseArea {
        x: 4
        width: chart.width - 8
        height: 26
        onDoubleClicked: chart.reset_width()
    }
    MouseArea {
        id: grip
        x: chart.width - 8
        width: 8
        height: 26
        hoverEnabled: true
        preventStealing: true
        cursorShape: Qt.SizeHorCursor
        onPressed: mouse => {
            chart.drag_start_width = chart.width
            chart.drag_start_x = mapToItem(null, mouse.x, 0).x
        }
        onPositionChanged: mouse => {
            if (pressed) {
                const wanted = chart.drag_start_width + mapToItem(null, mouse.x, 0).x - chart.drag_start_x
                chart.resized(Math.min(320, Math.max(48, wanted)))
            }
        }
        onReleased: chart.resize_done(chart.width)
    }
    Rectangle {
        x: chart.width - 2
        width: 1
        height: 26
        color: grip.containsMouse ? chart.globals.palette.accent : chart.globals.palette.border
    }
    HoverTooltip {
        globals: chart.globals
        text: chart.tooltip
    }
}
