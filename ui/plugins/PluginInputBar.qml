// The input bar of a plugin window: the input field (while the plugin gives a
// placeholder) and the plugin's buttons at the right end, 8 px apart, 32 px
// high. The typed text lives in the window's `input`, so it survives a form
// shown in between; Enter presses the first button.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Item {
    id: bar
    required property SharedGlobals globals
    required property var host
    readonly property WindowPalette pal: globals.palette

    // The field's 160 and the buttons whole: the window keeps at least this.
    readonly property real min_width: (bar.host.placeholder !== "" ? 160 + (buttons.width > 0 ? 8 : 0) : 0)
                                      + buttons.width
    implicitHeight: 32

    TextField {
        id: field
        objectName: "plugin_input"
        visible: bar.host.placeholder !== ""
        // At the line's start: the right end where the window is mirrored.
        anchors.left: parent.left
        width: Math.max(160, bar.width - (buttons.width > 0 ? buttons.width + 8 : 0))
        height: Math.max(32, implicitHeight)
        anchors.verticalCenter: parent.verticalCenter
        text: bar.host.input
        onTextEdited: bar.host.input = text
        onAccepted: {
            if (bar.host.button_count > 0) {
                bar.host.button_clicked(bar.host.buttons.id_at(0), bar.host.input)
            }
        }
        // The standard field in the window's scheme.
        palette.base: bar.pal.background
        palette.text: bar.pal.foreground
        palette.highlight: bar.pal.selection
        palette.highlightedText: "#ffffff"
        palette.mid: bar.pal.border
        Accessible.name: bar.host.placeholder

        // The plugin's placeholder, as plain text (the field's own would read markup).
        Text {
            x: field.leftPadding
            width: field.width - field.leftPadding - field.rightPadding
            height: field.height
            verticalAlignment: Text.AlignVCenter
            visible: field.text === ""
            text: bar.host.placeholder
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: field.font
            color: bar.pal.secondary_text
        }
    }
    Row {
        id: buttons
        anchors.right: parent.right
        height: 32
        spacing: 8
        Repeater {
            model: bar.host.buttons
            delegate: DialogButton {
                required property var model
                globals: bar.globals
                text: model.label
                onClicked: bar.host.button_clicked(model.id, bar.host.input)
            }
        }
    }
}
