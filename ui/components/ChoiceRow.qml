// A settings row with a drop-down: 220 px wide and followed by empty room, or
// filling the row (`fill`). `chosen` reports the position the user picked; the
// host writes it into the property it binds to `current_index`.
import QtQuick
import Ferrowisp.Ui

LabelledRow {
    id: row
    property var choices: []
    property int current_index: 0
    property bool fill: false
    readonly property alias box: choice
    signal chosen(int index)

    DialogComboBox {
        id: choice
        width: row.fill ? Math.max(160, row.controls_width) : 220
        height: row.height
        globals: row.globals
        model: row.choices
        currentIndex: row.current_index
        onActivated: index => row.chosen(index)
    }
}
