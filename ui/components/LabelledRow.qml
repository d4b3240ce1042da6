// A settings row: its caption in a box of fixed width (220 px unless the host
// sets another), cut with an ellipsis when it does not fit, with a "?" badge at
// the box's end while the row's hint is not empty; then the host's controls,
// side by side from 10 px after the box. The row is as high as its tallest
// part and at least 32 px. `controls_enabled` greys the controls only: the
// caption keeps its look and the badge still explains.
import QtQuick
import Ferrowisp.Ui

Item {
    id: row
    required property SharedGlobals globals
    property string caption
    property string hint
    property real caption_width: 220
    property real spacing: 10
    property bool controls_enabled: true
    // Where the controls begin and the width they share.
    readonly property real controls_x: caption_width + spacing
    readonly property real controls_width: Math.max(0, width - controls_x)
    default property alias controls: controls_row.data

    // The caption first in the line's direction: on the right in a mirrored window.
    Mirror.children: LayoutMirroring.enabled
    implicitWidth: controls_x + controls_row.implicitWidth
    implicitHeight: Math.max(32, caption_text.implicitHeight, controls_row.implicitHeight)

    Text {
        id: caption_text
        horizontalAlignment: Text.AlignLeft
        width: row.caption_width - (badge.visible ? 20 : 0)
        height: row.height
        text: row.caption
        textFormat: Text.PlainText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 13
        font.weight: Font.Bold
        color: row.globals.palette.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    HelpHint {
        id: badge
        visible: row.hint !== ""
        x: row.caption_width - width
        y: Math.max(0, (row.height - height) / 2)
        globals: row.globals
        text: row.hint
    }
    Row {
        id: controls_row
        x: row.controls_x
        height: row.height
        spacing: row.spacing
        enabled: row.controls_enabled
    }
}
