// The header menu of every list: one entry that resets the list's widths.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Popup {
    id: menu
    required property SharedGlobals globals
    signal reset_chosen()
    width: 260
    height: 32
    padding: 0
    // Focused, so that Escape reaches it.
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    background: Rectangle {
        color: menu.globals.palette.background
        border.width: 1
        border.color: menu.globals.palette.border
        radius: 4
    }
    contentItem: Item {
        MenuRow {
            x: 4
            y: 4
            width: 252
            globals: menu.globals
            label: menu.globals.translator.translate(menu.globals.translator.revision, "reset_column_widths")
            onClicked: {
                menu.reset_chosen()
                menu.close()
            }
        }
    }
}
