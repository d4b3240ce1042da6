// The include box of a file-tree row: ticked, empty, or mixed (a folder whose
// files are partly included); a click reports itself, the state is the host's.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: box
    required property SharedGlobals globals
    property bool checked: true
    property bool mixed: false
    signal clicked()

    readonly property bool filled: checked || mixed
    width: 14
    height: 14
    radius: 3
    color: filled ? globals.palette.accent : globals.palette.background
    border.width: 1
    border.color: filled ? globals.palette.accent : globals.palette.mix(globals.palette.foreground,
                                                                         globals.palette.background, 0.5)
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onToggleAction: box.clicked()
    Accessible.onPressAction: box.clicked()

    Text {
        anchors.centerIn: parent
        visible: box.filled
        text: box.mixed ? "–" : "✓"
        font.pixelSize: 11
        font.bold: true
        color: box.globals.palette.accent_foreground
    }
    MouseArea {
        // A little larger than the box, so that it is easy to hit.
        anchors.fill: parent
        anchors.margins: -3
        onClicked: box.clicked()
    }
}
