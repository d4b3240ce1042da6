// A settings row for a folder or file path: a text field that takes the room
// left of a browse button ("…"). The button only asks (`browse`): the host
// picks the path and writes it into the property it binds to `text`. With
// `button_visible` false the button's place stays empty, so that the field
// ends where the fields of the rows with a button end.
import QtQuick
import Ferrowisp.Ui

LabelledRow {
    id: row
    property string text
    property string placeholder
    property string button_text
    property bool button_visible: true
    readonly property alias field: path
    readonly property alias button: browse_button
    signal edited(string text)
    signal browse()

    DialogTextField {
        id: path
        width: Math.max(160, row.controls_width - browse_button.width - row.spacing)
        height: row.height
        globals: row.globals
        text: row.text
        placeholderText: row.placeholder
        onTextEdited: row.edited(text)
    }
    DialogButton {
        id: browse_button
        // Hidden, it keeps its width and takes no input.
        opacity: row.button_visible ? (enabled ? 1 : 0.5) : 0
        enabled: row.button_visible
        height: row.height
        globals: row.globals
        text: row.button_text
        onClicked: row.browse()
    }
}
