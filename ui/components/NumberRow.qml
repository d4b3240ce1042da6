// A settings row for a number typed as text: a field of 100 px, optionally a
// unit after it ("%", "minutes"), or a text and a second field of 100 px (a
// time range "from ... to ..."), then empty room. Nothing is checked while the
// user types; each field reports every edit with its text.
import QtQuick
import Ferrowisp.Ui

LabelledRow {
    id: row
    property string text
    property string unit
    property string second_text
    property string between
    property bool second_visible: false
    readonly property alias field: first
    readonly property alias second_field: second
    signal edited(string text)
    signal second_edited(string text)

    DialogTextField {
        id: first
        width: 100
        height: row.height
        globals: row.globals
        text: row.text
        onTextEdited: row.edited(text)
    }
    Text {
        visible: row.unit !== ""
        height: row.height
        text: row.unit
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 13
        color: row.globals.palette.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        visible: row.second_visible
        height: row.height
        text: row.between
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 13
        color: row.globals.palette.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    DialogTextField {
        id: second
        visible: row.second_visible
        width: 100
        height: row.height
        globals: row.globals
        text: row.second_text
        onTextEdited: row.second_edited(text)
    }
}
