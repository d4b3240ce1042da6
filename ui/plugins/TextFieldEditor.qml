// A form field of any other kind: a text box showing the value; every edit
// writes the whole text back. "number" only makes the box numeric: the text
// is not parsed or reformatted here.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

TextField {
    id: editor
    required property SharedGlobals globals
    required property var host
    required property var field
    required property int index
    readonly property WindowPalette pal: globals.palette

    objectName: "text_editor"
    width: Math.max(160, parent ? parent.width : 160)
    height: Math.max(32, implicitHeight)
    text: field.value
    inputMethodHints: field.kind === "number" ? Qt.ImhFormattedNumbersOnly : Qt.ImhNone
    validator: field.kind === "number" ? numeric : null
    onTextEdited: editor.host.fields.set_value(editor.index, text)
    palette.base: pal.background
    palette.text: pal.foreground
    placeholderTextColor: pal.secondary_text
    palette.highlight: pal.selection
    palette.highlightedText: "#ffffff"
    palette.mid: pal.border
    Accessible.name: field.label

    RegularExpressionValidator {
        id: numeric
        regularExpression: /[-+0-9.,]*/
    }
}
