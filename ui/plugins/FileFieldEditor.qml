// A form field of kind "file": a text box showing the path, then Browse...,
// 6 px apart; edits write the path back, Browse asks the controller for the
// desktop's file picker, whose choice arrives as a new value.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Item {
    id: editor
    required property SharedGlobals globals
    required property var host
    required property var field
    required property int index
    readonly property WindowPalette pal: globals.palette

    objectName: "file_editor"
    width: parent ? parent.width : 198
    implicitHeight: Math.max(32, path.implicitHeight)
    height: implicitHeight

    TextField {
        id: path
        objectName: "file_path"
        width: Math.max(160, editor.width - browse.width - 6)
        height: editor.height
        text: editor.field.value
        onTextEdited: editor.host.fields.set_value(editor.index, text)
        palette.base: editor.pal.background
        palette.text: editor.pal.foreground
        placeholderTextColor: editor.pal.secondary_text
        palette.highlight: editor.pal.selection
        palette.highlightedText: "#ffffff"
        palette.mid: editor.pal.border
        Accessible.name: editor.field.label
    }
    DialogButton {
        id: browse
        objectName: "file_browse"
        x: path.width + 6
        globals: editor.globals
        text: globals.translator.translate(globals.translator.revision, "browse_folder")
        onClicked: editor.host.browse_field(editor.field.id, editor.field.label)
    }
}
