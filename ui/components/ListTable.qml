// A table of the details panel's kind: a 24 px column header over a list of
// rows, scrolled sideways together (header and rows as wide as the columns
// plus 16, or the view), the rows alone up and down under the header. The
// columns are a ColumnSet of the window's globals; a header drag changes them
// live and reports the width once on release. The rows, their delegate and
// their keys are the host's (`list`, `body`).
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Item {
    id: table
    required property SharedGlobals globals
    required property ColumnSet columns
    property alias model: list.model
    property alias delegate: list.delegate
    property alias list: list
    property alias body: body
    property string list_name
    readonly property real content_width: Math.max(width, columns.total_width + 16)
    signal column_resized(int column, real width)
    signal column_grip_double_clicked(int column)
    signal header_menu_requested(real window_x, real window_y)
    // A key on the list: the host sets `accepted` on what it handles.
    signal key_pressed(var event)

    clip: true

    Flickable {
        id: outer
        anchors.fill: parent
        contentWidth: table.content_width
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        interactive: false
        readonly property bool sideways: table.content_width > width + 0.5
        // Opens at the start of a line: the right end in a mirrored window.
        Mirror.children: LayoutMirroring.enabled
        ScrollBar.horizontal: ScrollBar {
            policy: outer.sideways ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        ColumnHeaderRow {
            width: table.content_width
            globals: table.globals
            titles: table.columns.titles
            column_widths: table.columns.widths
            onColumn_resizing: (column, width) => table.columns.set_width(column, width)
            onColumn_resized: (column, width) => table.column_resized(column, width)
            onColumn_grip_double_clicked: column => table.column_grip_double_clicked(column)
            onHeader_menu_requested: position => table.header_menu_requested(position.x, position.y)
        }
        FocusScope {
            id: body
            y: 24
            width: table.content_width
            height: Math.max(50, outer.height - 24 - (outer.sideways ? 12 : 0))
            Keys.onPressed: event => table.key_pressed(event)

            ListView {
                id: list
                objectName: table.list_name
                anchors.fill: parent
                clip: true
                reuseItems: true
                cacheBuffer: 0
                boundsBehavior: Flickable.StopAtBounds
                flickableDirection: Flickable.VerticalFlick
                Accessible.role: Accessible.List
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            }
        }
    }
}
