// One entry of the program's own menus: 24 px high, an optional check column,
// the label; highlighted under the pointer, grey and deaf while disabled.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: row
    required property SharedGlobals globals
    property string label
    property bool usable: true
    property bool checkable: false
    property bool checked: false
    readonly property real preferred_width: label_text.implicitWidth + (checkable ? 42 : 24)
    signal clicked()
    height: 24
    color: usable && area.containsMouse ? globals.palette.accent : "transparent"

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        enabled: row.usable
        onClicked: row.clicked()
    }
    Text {
        x: 12
        width: 14
        height: 24
        text: row.checkable && row.checked ? "✓" : ""
        font.pixelSize: 13
        verticalAlignment: Text.AlignVCenter
        color: area.containsMouse ? row.globals.palette.accent_foreground : row.globals.palette.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: label_text
        x: row.checkable ? 30 : 12
        width: row.width - (row.checkable ? 42 : 24)
        height: 24
        text: row.label
        textFormat: Text.PlainText
        font.pixelSize: 13
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        color: !row.usable ? "#808080"
                           : (area.containsMouse ? row.globals.palette.accent_foreground : row.globals.palette.foreground)
        Accessible.role: Accessible.StaticText
        Accessible.name: row.label
    }
}
