// A form field of kind "choice": a drop-down of the field's options; the entry
// whose text is the value is the current one (none when no entry is), and a
// pick writes the entry's text.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

ComboBox {
    id: editor
    required property SharedGlobals globals
    required property var host
    required property var field
    required property int index
    readonly property WindowPalette pal: globals.palette

    objectName: "choice_editor"
    width: Math.max(160, parent ? parent.width : 160)
    height: Math.max(32, implicitHeight)
    model: field.options
    currentIndex: field.options.indexOf(field.value)
    onActivated: i => editor.host.fields.set_value(editor.index, editor.model[i])
    // The standard drop-down in the window's scheme.
    palette.button: pal.control
    palette.buttonText: pal.foreground
    palette.window: pal.control
    palette.windowText: pal.foreground
    palette.base: pal.background
    palette.text: pal.foreground
    palette.highlight: pal.selection
    palette.highlightedText: "#ffffff"
    palette.mid: pal.border
    palette.dark: pal.border
    palette.light: pal.control
    Accessible.name: field.label

    // The options are the plugin's texts: plain, in the window's colours.
    delegate: ItemDelegate {
        id: entry
        required property var modelData
        required property int index
        width: editor.width
        highlighted: editor.highlightedIndex === index
        contentItem: Text {
            text: entry.modelData
            textFormat: Text.PlainText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            font: editor.font
            color: entry.highlighted ? "#ffffff" : editor.pal.foreground
        }
        background: Rectangle {
            color: entry.highlighted ? editor.pal.selection : editor.pal.control
        }
    }
}
