// A file tree as a table: the column header and a virtual list of FileTreeRow
// over a FileTreeModel, with its keys. It keeps no state: the selected row is
// the host's (`current_row`, changed through `current_row_chosen`), and folders
// opened or closed, include boxes and priorities go to the host by the
// folder's path or the file's index. The Files tab of the details panel and
// the Add torrent dialog each place one.
//
// Keys (on the list, after a press on a row): Up, Down, Home, End, Page Up and
// Page Down move the selection and keep it in view; Return opens or closes the
// selected folder; Space toggles the selected row's include box; Left closes an
// open folder or goes to the row's folder, Right opens a closed folder or goes
// into an open one. An empty list takes no key.
import QtQuick
import Ferrowisp.Ui

Item {
    id: tree
    required property SharedGlobals globals
    required property ColumnSet columns
    property var model: null
    property int current_row: -1
    property bool show_details: true
    property alias list: table.list
    property alias body: table.body
    signal current_row_chosen(int row)
    signal folder_toggled(string path)
    signal include_toggled(int file_index, string path)
    signal priority_clicked(int file_index)
    signal context_requested(int file_index, string name, real window_x, real window_y)
    signal column_resized(int column, real width)
    signal column_grip_double_clicked(int column)
    signal header_menu_requested(real window_x, real window_y)

    function entry(row) { return tree.model && row >= 0 ? tree.model.entry(row) : ({}) }
    function choose(row) {
        tree.current_row_chosen(row)
        table.list.positionViewAtIndex(row, ListView.Contain)
    }
    // The rows one page holds.
    function page() { return Math.max(1, Math.floor(table.list.height / 22)) }

    ListTable {
        id: table
        anchors.fill: parent
        globals: tree.globals
        columns: tree.columns
        model: tree.model
        onColumn_resized: (column, width) => tree.column_resized(column, width)
        onColumn_grip_double_clicked: column => tree.column_grip_double_clicked(column)
        onHeader_menu_requested: (x, y) => tree.header_menu_requested(x, y)
        list_name: "file_tree_list"
        delegate: FileTreeRow {
            globals: tree.globals
            columns: tree.columns
            width: table.content_width
            current_row: tree.current_row
            show_details: tree.show_details
            onPressed_row: (index, button, x, y) => {
                tree.current_row_chosen(index)
                table.body.forceActiveFocus()
                if (button === Qt.LeftButton && is_folder) {
                    tree.folder_toggled(path)
                } else if (button === Qt.RightButton && !is_folder) {
                    tree.context_requested(file_index, name, x, y)
                }
            }
            onInclude_clicked: (file_index, path) => tree.include_toggled(file_index, path)
            onPriority_clicked: file_index => tree.priority_clicked(file_index)
        }
        onKey_pressed: event => {
            const count = table.list.count
            if (count === 0) {
                return
            }
            const last = count - 1
            const at = Math.min(tree.current_row, last)
            const here = tree.entry(tree.current_row >= 0 && tree.current_row <= last ? tree.current_row : -1)
            const folder = here.file_index !== undefined && here.file_index < 0
            // Left goes towards a line's start, which is on the right in a mirrored window.
            const mirrored = table.LayoutMirroring.enabled
            const key = mirrored && event.key === Qt.Key_Left ? Qt.Key_Right
                      : mirrored && event.key === Qt.Key_Right ? Qt.Key_Left : event.key
            switch (key) {
            case Qt.Key_Up:
                tree.choose(Math.max(at - 1, 0))
                break
            case Qt.Key_Down:
                tree.choose(Math.max(0, Math.min(at + 1, last)))
                break
            case Qt.Key_Home:
                tree.choose(0)
                break
            case Qt.Key_End:
                tree.choose(last)
                break
            case Qt.Key_PageUp:
                tree.choose(Math.max(at - tree.page(), 0))
                break
            case Qt.Key_PageDown:
                tree.choose(Math.max(0, Math.min(at + tree.page(), last)))
                break
            case Qt.Key_Return:
            case Qt.Key_Enter:
                if (!folder) {
                    return
                }
                tree.folder_toggled(here.path)
                break
            case Qt.Key_Space:
                if (here.file_index === undefined) {
                    return
                }
                tree.include_toggled(here.file_index, here.path)
                break
            case Qt.Key_Left:
                if (here.file_index === undefined) {
                    return
                }
                if (folder && here.expanded) {
                    tree.folder_toggled(here.path)
                } else if (here.depth > 0) {
                    let parent_row = tree.current_row - 1
                    while (parent_row > 0 && tree.entry(parent_row).depth >= here.depth) {
                        --parent_row
                    }
                    tree.choose(parent_row)
                } else {
                    return
                }
                break
            case Qt.Key_Right:
                if (!folder) {
                    return
                }
                if (!here.expanded) {
                    tree.folder_toggled(here.path)
                } else if (tree.current_row < last && tree.entry(tree.current_row + 1).depth > here.depth) {
                    tree.choose(tree.current_row + 1)
                } else {
                    return
                }
                break
            default:
                return
            }
            event.accepted = true
        }
    }
}
