// The console strip: a prompt sign and one line in which the user types the
// torrent list's filter expression. Every edit goes to the host with the whole
// text; the prompt turns red while the host says the text does not parse.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Rectangle {
    id: strip
    required property SharedGlobals globals
    readonly property WindowPalette pal: globals.palette
    readonly property Translator tr: globals.translator
    property bool filter_valid: true
    signal filter_text_changed(string text)

    implicitHeight: Math.max(26, field.height) + 8
    height: implicitHeight
    color: pal.control

    Text {
        id: prompt
        objectName: "console_prompt"
        x: 4
        // Centred on the field, which is taller than the prompt's 26 px.
        y: 4 + (field.height - 26) / 2
        width: 16
        height: 26
        text: ">"
        font.family: "Consolas"
        font.pixelSize: 14
        font.weight: 700
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: strip.filter_valid ? strip.pal.foreground : "#f2705f"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TextField {
        id: field
        objectName: "console_field"
        x: 26
        y: 4
        width: Math.max(160, strip.width - 30)
        height: Math.max(32, implicitHeight)
        placeholderText: strip.tr.translate(strip.tr.revision, "console_placeholder")
        // The standard field in the window's scheme.
        palette.base: strip.pal.background
        palette.text: strip.pal.foreground
        placeholderTextColor: strip.pal.secondary_text
        palette.highlight: strip.pal.selection
        palette.highlightedText: "#ffffff"
        palette.mid: strip.pal.border
        onTextEdited: strip.filter_text_changed(text)
    }
}
