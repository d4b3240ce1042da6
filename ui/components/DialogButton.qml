// A push button of the dialogs: its caption, at least 32 px high and wide, a
// hover fill, and the accent colour when it is the primary one. Space, Return
// and Enter press it while it has the keyboard focus; a disabled one is greyed
// and takes neither clicks nor the focus.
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
    opacity: enabled ? 1 : 0.5
    activeFocusOnTab: true
    color: primary ? (area.containsMouse ? Qt.darker(globals.palette.accent, 1.1) : globals.palette.accent)
                   : (area.containsMouse ? globals.palette.mix(globals.palette.control, globals.palette.foreground, 0.9)
                                         : globals.palette.control)
    border.width: activeFocus ? 2 : 1
    // The primary button's focus ring in the text colour: an accent ring would vanish on its fill.
    border.color: activeFocus ? (primary ? globals.palette.foreground : globals.palette.accent) : globals.palette.border

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: {
        if (button.enabled) {
            button.clicked()
        }
    }
    Keys.onSpacePressed: button.clicked()
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()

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
