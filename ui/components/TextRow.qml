// A settings row with a text field that takes the row's room (at least 160 px),
// or one of `field_width` followed by empty room; with `second_visible` a
// second field of `second_width` (a port, 110 px) follows it. Each field
// reports every edit with its text; the host binds `text` and `second_text`.
import QtQuick
import Ferrowisp.Ui

LabelledRow {
    id: row
    property string text
    property string placeholder
    property bool password: false
    property real field_width: 0
    property bool second_visible: false
    property string second_text
    property real second_width: 110
    readonly property alias field: first
    readonly property alias second_field: second
    signal edited(string text)
    signal second_edited(string text)

    DialogTextField {
        id: first
        width: row.field_width > 0
               ? row.field_width
               : Math.max(160, row.controls_width - (row.second_visible ? row.second_width + row.spacing : 0))
        height: row.height
        globals: row.globals
        text: row.text
        placeholderText: row.placeholder
        password: row.password
        onTextEdited: row.edited(text)
    }
    DialogTextField {
        id: second
        visible: row.second_visible
        width: row.second_width
        height: row.height
        globals: row.globals
        text: row.second_text
        onTextEdited: row.second_edited(text)
    }
}
