// One row of a file tree (a FileEntryRow of a FileTreeModel): the name cell
// with its guides, chevron, include box, glyph and name, then the size and,
// with `show_details`, the progress and the priority, at the widths of
// `columns`. The selection (`current_row`) and everything a press changes are
// the host's: the row reports a press (`pressed_row`), a click on its include
// box (`include_clicked`) and on its priority cell (`priority_clicked`), the
// last two by the file's index (a folder's by its path), never by row.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: row
    required property SharedGlobals globals
    required property ColumnSet columns
    required property int index
    required property string name
    required property string path
    required property string priority_text
    required property string size_text
    required property int depth
    required property int guides
    required property int file_index
    required property int kind
    required property int priority
    required property real progress
    required property bool expanded
    required property bool included
    required property bool is_last
    required property bool partial
    property int current_row: -1
    property bool show_details: true
    signal pressed_row(int index, int button, real window_x, real window_y)
    signal include_clicked(int file_index, string path)
    signal priority_clicked(int file_index)

    readonly property bool is_folder: file_index < 0
    readonly property bool selected: index === current_row
    readonly property var widths: columns.widths
    readonly property var offsets: columns.offsets
    readonly property color text_color: selected ? globals.palette.selection_foreground : globals.palette.foreground
    function cell_x(i) { return i < offsets.length ? offsets[i] : 0 }
    function cell_w(i) { return i < widths.length ? widths[i] : 0 }

    height: 22
    // The cells from the line's start, each under its column's title.
    Mirror.children: LayoutMirroring.enabled
    // Opaque, as the torrent list's rows, so that the software renderer stops
    // gathering dirty areas at each row.
    color: selected ? globals.palette.selection : (index % 2 === 1 ? globals.palette.control : globals.palette.background)
    Accessible.role: Accessible.Row
    Accessible.name: name

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        cursorShape: row.is_folder ? Qt.PointingHandCursor : Qt.ArrowCursor
        onPressed: mouse => {
            const at = mapToItem(null, mouse.x, mouse.y)
            row.pressed_row(row.index, mouse.button, at.x, at.y)
        }
    }
    Item {
        x: row.cell_x(0)
        width: row.cell_w(0)
        height: 22
        clip: true
        // The include box after the chevron in the line's direction.
        Mirror.children: LayoutMirroring.enabled
        FileKindIcon {
            anchors.fill: parent
            globals: row.globals
            depth: row.depth
            guides: row.guides
            last: row.is_last
            is_folder: row.is_folder
            expanded: row.expanded
            kind: row.kind
            name: row.name
            color: row.text_color
            glyph_offset: 18
        }
        IncludeBox {
            x: row.depth * 16 + 22
            y: 4
            globals: row.globals
            checked: row.included
            mixed: row.partial
            onClicked: row.include_clicked(row.file_index, row.path)
        }
    }
    ListCell {
        x: row.cell_x(1); width: row.cell_w(1); height: 22; globals: row.globals
        text: row.size_text; alignment: Text.AlignRight
    }
    ListCell {
        visible: row.show_details
        x: row.cell_x(2); width: row.cell_w(2); height: 22; globals: row.globals
        alignment: Text.AlignRight
        text: row.is_folder ? "" : row.progress >= 1 ? "100 %"
                                 : (Math.floor(isNaN(row.progress) ? 0 : Math.min(row.progress * 1000, 2147483647)) / 10) + " %"
    }
    Rectangle {
        visible: row.show_details
        x: row.cell_x(3)
        width: row.cell_w(3)
        height: 22
        color: priority_area.containsMouse && !row.is_folder ? row.globals.palette.mix(row.globals.palette.foreground, row.color, 0.1)
                                                             : "transparent"
        MouseArea {
            id: priority_area
            anchors.fill: parent
            enabled: !row.is_folder
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: row.priority_clicked(row.file_index)
        }
        ListCell {
            anchors.fill: parent
            globals: row.globals
            text: row.is_folder ? "" : row.priority_text
            dim: row.priority === 0
        }
    }
}
