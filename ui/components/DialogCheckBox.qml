// A check box of the dialogs: a 16 px box with a check mark and its label; a
// click or Space toggles it, not while it is disabled (it is greyed then). A
// host that binds `checked` and writes its own property back from `toggled`
// keeps its binding: the box only sets itself when the host did not.
import QtQuick
import Ferrowisp.Ui

Item {
    id: box
    required property SharedGlobals globals
    property string text
    property bool checked: false
    signal toggled(bool checked)

    function toggle() {
        if (!enabled) {
            return
        }
        const next = !checked
        toggled(next)
        if (checked !== next) {
            checked = next
        }
    }

    implicitWidth: 24 + label.implicitWidth
    implicitHeight: 24
    // The box before its text in the line's direction.
    Mirror.children: LayoutMirroring.enabled
    opacity: enabled ? 1 : 0.5
    activeFocusOnTab: true
    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onToggleAction: box.toggle()
    Accessible.onPressAction: box.toggle()
    Keys.onSpacePressed: box.toggle()

    Rectangle {
        y: 4
        width: 16
        height: 16
        radius: 3
        color: box.checked ? box.globals.palette.accent : box.globals.palette.background
        border.width: box.activeFocus ? 2 : 1
        // An empty box's edge halfway to the text colour: the palette's border would vanish on a dark background.
        // A ticked box is filled with the accent: its focus ring is in the text colour.
        border.color: box.checked && box.activeFocus
                      ? box.globals.palette.foreground
                      : box.checked || box.activeFocus
                      ? box.globals.palette.accent
                      : box.globals.palette.mix(box.globals.palette.foreground, box.globals.palette.background, 0.45)
        Text {
            anchors.centerIn: parent
            text: box.checked ? "✓" : ""
            font.pixelSize: 12
            font.bold: true
            color: box.globals.palette.accent_foreground
        }
    }
    Text {
        id: label
        x: 24
        height: 24
        verticalAlignment: Text.AlignVCenter
        text: box.text
        textFormat: Text.PlainText
        font.pixelSize: 13
        color: box.globals.palette.foreground
    }
    MouseArea {
        anchors.fill: parent
        onClicked: box.toggle()
    }
}
