// The thin line between two groups of toolbar buttons.
import QtQuick
import Ferrowisp.Ui

Item {
    id: separator
    required property SharedGlobals globals
    width: 9
    height: 30

    Rectangle {
        x: 4
        y: 7
        width: 1
        height: 16
        color: separator.globals.palette.border
    }
}
