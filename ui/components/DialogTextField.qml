// A one-line text field of the dialogs: at least 160 px wide and 32 px high,
// its placeholder while it is empty, masked input for passwords, greyed while
// it is disabled. A host binds `text` and writes its own property back from
// `textEdited`; Enter in the field does nothing.
import QtQuick
import QtQuick.Templates as T
import Ferrowisp.Ui

T.TextField {
    id: field
    required property SharedGlobals globals
    property bool password: false
    readonly property WindowPalette pal: globals.palette

    implicitWidth: 160
    implicitHeight: 32
    leftPadding: 8
    rightPadding: 8
    topPadding: 4
    bottomPadding: 4
    verticalAlignment: TextInput.AlignVCenter
    // From the start of the line, whatever the text's own direction (digits, a
    // path): the right end in a mirrored window, next to the row's caption.
    horizontalAlignment: TextInput.AlignLeft
    font.pixelSize: 13
    color: pal.foreground
    opacity: enabled ? 1 : 0.5
    selectionColor: pal.selection
    selectedTextColor: "#ffffff"
    placeholderTextColor: pal.secondary_text
    echoMode: password ? TextInput.Password : TextInput.Normal
    selectByMouse: true
    activeFocusOnTab: true
    Accessible.role: Accessible.EditableText
    Accessible.passwordEdit: password

    background: Rectangle {
        radius: 4
        color: field.pal.dark ? "#232323" : "#ffffff"
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? field.pal.accent : field.pal.border
    }
    Text {
        x: field.leftPadding
        width: field.width - field.leftPadding - field.rightPadding
        height: field.height
        visible: field.text === "" && field.preeditText === ""
        text: field.placeholderText
        textFormat: Text.PlainText
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: Text.AlignLeft
        font: field.font
        color: field.placeholderTextColor
    }
}
