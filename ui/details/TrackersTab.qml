// The Trackers page: a row that adds a tracker URL to a chosen tier (Enter in
// the field or the button), over the list of the peer sources, the tier
// headings and the trackers, whose URLs can be edited in place and which have
// a context menu. Everything it shows and raises is the panel's; the widths
// are the window's list 3.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Item {
    id: tab
    required property SharedGlobals globals
    required property var panel
    property var host: null
    readonly property WindowPalette pal: globals.palette
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }

    Item {
        id: add_row
        width: tab.width
        height: 44
        // The field, the tier and the button in the line's direction.
        Mirror.children: LayoutMirroring.enabled

        TextField {
            id: url_field
            objectName: "tracker_url_field"
            x: 6
            y: 6
            width: Math.max(160, add_row.width - 6 - 8 - tier_box.width - 8 - add_button.width - 6)
            height: 32
            text: tab.panel.new_tracker_url
            placeholderText: tab.t("tracker_url")
            font.pixelSize: 13
            color: tab.pal.foreground
            placeholderTextColor: tab.pal.secondary_text
            selectionColor: tab.pal.accent
            selectedTextColor: tab.pal.accent_foreground
            verticalAlignment: TextInput.AlignVCenter
            leftPadding: 8
            rightPadding: 8
            background: Rectangle {
                radius: 4
                color: tab.pal.background
                border.width: url_field.activeFocus ? 2 : 1
                border.color: url_field.activeFocus ? tab.pal.accent : tab.pal.border
            }
            onTextEdited: tab.panel.new_tracker_url = text
            onAccepted: tab.panel.add_tracker_clicked()
        }
        ComboBox {
            id: tier_box
            objectName: "tracker_tier_box"
            x: url_field.x + url_field.width + 8
            y: 6
            width: 150
            height: 32
            model: tab.panel.tracker_tier_choices
            currentIndex: tab.panel.new_tracker_tier
            onActivated: index => tab.panel.new_tracker_tier = index
            font.pixelSize: 13
            palette.button: tab.pal.control
            palette.buttonText: tab.pal.foreground
            palette.window: tab.pal.control
            palette.windowText: tab.pal.foreground
            palette.base: tab.pal.background
            palette.text: tab.pal.foreground
            palette.highlight: tab.pal.accent
            palette.highlightedText: tab.pal.accent_foreground
            palette.light: tab.pal.control
            palette.midlight: tab.pal.control
            palette.mid: tab.pal.border
            palette.dark: tab.pal.foreground
            palette.shadow: tab.pal.border
        }
        DialogButton {
            id: add_button
            objectName: "add_tracker_button"
            x: tier_box.x + tier_box.width + 8
            y: 6
            globals: tab.globals
            text: tab.t("add_tracker")
            enabled: tab.panel.new_tracker_url !== ""
            opacity: enabled ? 1 : 0.5
            onClicked: tab.panel.add_tracker_clicked()
        }
    }
    ListTable {
        y: add_row.height
        width: tab.width
        height: Math.max(50, tab.height - add_row.height)
        globals: tab.globals
        columns: tab.globals.tracker_columns
        model: tab.panel.tracker_rows
        list_name: "tracker_list"
        onColumn_resized: (column, width) => tab.host.column_resized(3, column, width)
        onColumn_grip_double_clicked: column => tab.host.column_width_reset(3, column)
        onHeader_menu_requested: (x, y) => tab.host.open_header_menu(3, x, y)
        delegate: TrackerListRow {
            globals: tab.globals
            panel: tab.panel
            width: ListView.view.width
        }
    }
}
