// A push button of the dialogs: its caption, at least 32 px high and wide, a
// hover fill, and the accent colour when it is the primary one. Space and
// Return press it while it has the keyboard focus; a disabled one (`enabled`
// false) is faded and takes neither clicks nor keys.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: button
    required property SharedGlobals globals
    property string text
    property bool primary: false
    signal clicked()

    implicitWidth: Math.max(32, caption.implicitWidth + 32)
    implicitHeight: 32
    radius: 5
    activeFocusOnTab: true
    opacity: enabled ? 1 : 0.45
    color: primary ? (area.containsMouse ? Qt.darker(globals.palette.accent, 1.1) : globals.palette.accent)
                   : (area.containsMouse ? globals.palette.mix(globals.palette.control, globals.palette.foreground, 0.9)
                                         : globals.palette.control)
    border.width: activeFocus ? 2 : 1
    border.color: activeFocus ? globals.palette.accent : globals.palette.border

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (button.enabled) button.clicked()
    Keys.onSpacePressed: button.clicked()
    Keys.onReturnPressed: button.clicked()

    Text {
        id: caption
        anchors.centerIn: parent
        text: button.text
        textFormat: Text.PlainText
        font.pixelSize: 13
        color: button.primary ? button.globals.palette.accent_foreground : button.globals.palette.foreground
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
    }
}
