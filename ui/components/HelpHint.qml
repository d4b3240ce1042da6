// A round badge with a question mark; resting on it shows its explanation,
// wrapped at 320 px.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: badge
    required property SharedGlobals globals
    property string text
    width: 15
    height: 15
    radius: 8
    color: globals.palette.mix(globals.palette.foreground, globals.palette.background, 0.45)

    Text {
        anchors.fill: parent
        text: "?"
        font.pixelSize: 11
        font.weight: Font.Bold
        color: badge.globals.palette.background
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    HoverTooltip {
        globals: badge.globals
        text: badge.text
        wide: true
    }
}
