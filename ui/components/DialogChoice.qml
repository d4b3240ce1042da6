// A drop-down choice of the dialogs: the standard combo box over a list of
// texts, drawn in the window's palette (its frame, its text, the open list and
// the highlighted entry). The host binds `model` and reads `currentIndex`.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

ComboBox {
    id: choice
    required property SharedGlobals globals
    readonly property WindowPalette pal: globals.palette

    implicitHeight: 32
    font.pixelSize: 13
    palette.button: pal.control
    palette.buttonText: pal.foreground
    palette.window: pal.control
    palette.windowText: pal.foreground
    palette.base: pal.control
    palette.text: pal.foreground
    palette.highlight: pal.selection
    palette.highlightedText: "#ffffff"
    palette.light: pal.control
    palette.midlight: pal.control
    palette.mid: pal.border
    palette.dark: pal.border
    palette.shadow: pal.border
    background: Rectangle {
        radius: 4
        color: choice.pal.control
        border.width: choice.visualFocus || choice.activeFocus ? 2 : 1
        border.color: choice.visualFocus || choice.activeFocus ? choice.pal.accent : choice.pal.border
    }
    contentItem: Text {
        leftPadding: 8
        rightPadding: choice.indicator ? choice.indicator.width + 4 : 8
        text: choice.displayText
        textFormat: Text.PlainText
        font: choice.font
        color: choice.pal.foreground
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    delegate: ItemDelegate {
        required property int index
        required property var modelData
        width: ListView.view ? ListView.view.width : choice.width
        highlighted: choice.highlightedIndex === index
        contentItem: Text {
            text: modelData
            textFormat: Text.PlainText
            font: choice.font
            color: highlighted ? "#ffffff" : choice.pal.foreground
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            color: highlighted ? choice.pal.selection : "transparent"
        }
    }
}
