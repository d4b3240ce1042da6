// A single-line text input of the dialogs: the standard text field, plain text,
// in a frame of the window's palette that shows the accent colour while it has
// the keyboard focus.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

TextField {
    id: field
    required property SharedGlobals globals

    implicitHeight: 32
    leftPadding: 8
    rightPadding: 8
    font.pixelSize: 13
    selectByMouse: true
    color: globals.palette.foreground
    placeholderTextColor: globals.palette.secondary_text
    selectionColor: globals.palette.selection
    selectedTextColor: "#ffffff"
    verticalAlignment: TextInput.AlignVCenter
    background: Rectangle {
        radius: 4
        color: field.globals.palette.control
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? field.globals.palette.accent : field.globals.palette.border
    }
}
