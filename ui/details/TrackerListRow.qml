// One row of the Trackers page: a tracker (its URL indented) or a peer source
// or tier heading, which take no input. A press on a tracker names it the one
// pressed last; a right press selects it and opens the tracker menu; a press
// on the selected tracker edits its URL in place, one on the tracker being
// edited (outside its editor) or on another tracker ends the edit unsaved.
// Escape ends it too, Enter commits it (the controller checks and stores it).
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Rectangle {
    id: row
    required property SharedGlobals globals
    required property var panel
    required property int index
    required property string fails
    required property string leeches
    required property string next_announce
    required property string seeds
    required property string status
    required property string url
    required property bool is_tracker

    readonly property ColumnSet columns: globals.tracker_columns
    readonly property var widths: columns.widths
    readonly property var offsets: columns.offsets
    readonly property bool selected: index === panel.selected_tracker_index
    // A delegate whose row was removed has index -1, which is also "no edit".
    readonly property bool editing: index >= 0 && index === panel.tracker_edit_index
    function cell_x(i) { return i < offsets.length ? offsets[i] : 0 }
    function cell_w(i) { return i < widths.length ? widths[i] : 0 }

    height: 22
    // The cells from the line's start, each under its column's title.
    Mirror.children: LayoutMirroring.enabled
    color: selected ? globals.palette.selection : (index % 2 === 1 ? globals.palette.control : globals.palette.background)

    MouseArea {
        anchors.fill: parent
        enabled: row.is_tracker
        acceptedButtons: Qt.AllButtons
        onPressed: mouse => {
            const panel = row.panel
            panel.selected_tracker_url = row.url
            if (mouse.button === Qt.RightButton) {
                if (panel.selected_tracker_index !== row.index) {
                    panel.selected_tracker_index = row.index
                    panel.tracker_edit_index = -1
                }
                const at = mapToItem(null, mouse.x, mouse.y)
                panel.open_tracker_menu(at.x, at.y)
            } else if (panel.selected_tracker_index !== row.index) {
                panel.selected_tracker_index = row.index
                panel.tracker_edit_index = -1
            } else if (panel.tracker_edit_index === row.index) {
                panel.tracker_edit_index = -1
            } else {
                panel.tracker_edit_text = row.url
                panel.tracker_edit_index = row.index
            }
        }
    }
    ListCell {
        visible: !row.editing
        x: row.cell_x(0); width: row.cell_w(0); height: 22; globals: row.globals
        text: row.url
        indent: row.is_tracker ? 18 : 0
        font_size: 12
        color: row.selected ? row.globals.palette.selection_foreground : row.globals.palette.foreground
    }
    Loader {
        x: row.cell_x(0)
        width: row.cell_w(0)
        height: 22
        active: row.editing
        sourceComponent: Item {
            // Indented from the line's start.
            Mirror.children: LayoutMirroring.enabled
            TextField {
                id: editor
                objectName: "tracker_url_editor"
                x: 18
                width: Math.max(0, parent.width - 24)
                height: 22
                padding: 2
                leftPadding: 4
                text: row.panel.tracker_edit_text
                font.pixelSize: 12
                color: row.globals.palette.foreground
                selectionColor: row.globals.palette.accent
                selectedTextColor: row.globals.palette.accent_foreground
                background: Rectangle {
                    color: row.globals.palette.background
                    border.width: 1
                    border.color: row.globals.palette.accent
                }
                Component.onCompleted: forceActiveFocus()
                onTextEdited: row.panel.tracker_edit_text = text
                onAccepted: row.panel.tracker_edit_accepted()
                Keys.onEscapePressed: event => {
                    row.panel.tracker_edit_index = -1
                    event.accepted = true
                }
            }
        }
    }
    ListCell { x: row.cell_x(1); width: row.cell_w(1); height: 22; globals: row.globals; text: row.status }
    ListCell {
        x: row.cell_x(2); width: row.cell_w(2); height: 22; globals: row.globals
        text: row.seeds; alignment: Text.AlignRight
    }
    ListCell {
        x: row.cell_x(3); width: row.cell_w(3); height: 22; globals: row.globals
        text: row.leeches; alignment: Text.AlignRight
    }
    ListCell {
        x: row.cell_x(4); width: row.cell_w(4); height: 22; globals: row.globals
        text: row.fails; alignment: Text.AlignRight
    }
    ListCell { x: row.cell_x(5); width: row.cell_w(5); height: 22; globals: row.globals; text: row.next_announce }
}
