// The Peers page: one read-only row per connected peer (address, country with
// its flag, state, bytes downloaded from it, its pieces), in the service's
// order. Only the column header takes input; the widths are the window's list 2.
import QtQuick
import Ferrowisp.Ui

Item {
    id: tab
    required property SharedGlobals globals
    required property var panel
    property var host: null

    ListTable {
        anchors.fill: parent
        globals: tab.globals
        columns: tab.globals.peer_columns
        model: tab.panel.peer_rows
        list_name: "peer_list"
        onColumn_resized: (column, width) => tab.host.column_resized(2, column, width)
        onColumn_grip_double_clicked: column => tab.host.column_width_reset(2, column)
        onHeader_menu_requested: (x, y) => tab.host.open_header_menu(2, x, y)
        delegate: PeerListRow {
            globals: tab.globals
            width: ListView.view.width
        }
    }
}
