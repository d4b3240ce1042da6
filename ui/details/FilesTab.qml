// The Files page: the torrent's file tree (name, size, progress, priority) with
// include boxes; a click on a priority steps it, a right press on a file opens
// its context menu. Everything it shows and raises is the panel's; the column
// widths are the window's list 1.
import QtQuick
import Ferrowisp.Ui

Item {
    id: tab
    required property SharedGlobals globals
    required property var panel
    property var host: null

    FileTreeList {
        id: tree
        objectName: "files_tree"
        anchors.fill: parent
        globals: tab.globals
        columns: tab.globals.file_columns
        model: tab.panel.file_rows
        current_row: tab.panel.files_current_row
        onCurrent_row_chosen: row => tab.panel.files_current_row = row
        onFolder_toggled: path => tab.panel.file_folder_toggled(path)
        onInclude_toggled: (file_index, path) => tab.panel.file_include_toggled(file_index, path)
        onPriority_clicked: file_index => tab.panel.file_priority_clicked(file_index)
        onContext_requested: (file_index, name, x, y) => {
            tab.panel.file_menu_index = file_index
            tab.panel.file_menu_name = name
            tab.panel.open_file_menu(x, y)
        }
        onColumn_resized: (column, width) => tab.host.column_resized(1, column, width)
        onColumn_grip_double_clicked: column => tab.host.column_width_reset(1, column)
        onHeader_menu_requested: (x, y) => tab.host.open_header_menu(1, x, y)
    }
}
