// The main window: stacked bands (menu bar, console strip, toolbar with the
// transfer charts, the torrent list, the details splitter and panel, the
// status bar) with the status banner, the drop-down menus, the input blocker
// and the repaint overlay above them. It holds no logic of the client: the
// window controller writes its properties and answers its signals.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import Ferrowisp.Ui

Window {
    id: root
    required property SharedGlobals globals
    // A language written right to left mirrors the whole window.
    LayoutMirroring.enabled: globals.translator.right_to_left
    LayoutMirroring.childrenInherit: true
    readonly property WindowPalette pal: globals.palette
    readonly property Translator tr: globals.translator
    function t(key) { return tr.translate(tr.revision, key) }

    // Window, theme and layout.
    property string window_title
    property string theme_id: "system"
    property bool window_blocked: false
    property bool repaint_toggle: false
    property bool show_console_input: false
    property bool show_details_panel: true
    property bool show_status_bar: true
    property real details_height: 260
    property real details_split: 420
    property real details_drag_start_height: 0
    property real details_drag_press_y: 0
    property int list_vertical_scrollbar_policy: 1

    // Torrent list.
    property var rows: null
    property int current_row: 0
    property int selection_count: 0
    property int sort_column: -1
    property bool sort_ascending: true
    property bool filter_valid: true
    property real popup_x: 0
    property real popup_y: 0
    property int header_menu_list: 0

    // Transfer charts.
    property real download_chart_width: 96
    property real upload_chart_width: 96
    property string download_chart_path
    property string upload_chart_path
    property string download_chart_tooltip
    property string upload_chart_tooltip

    // Menus.
    property int open_menu: 0
    property int open_plugin_menu: -1
    property var plugin_menu_titles: []
    property var plugin_menu_entries: []
    property real plugin_menu_x: 0
    property var filter_names: []
    property var label_names: []
    property var import_sources: []
    property var import_sources_found: []
    property bool import_menu_open: false
    property bool filters_menu_open: false
    property bool labels_menu_open: false
    property bool theme_menu_open: false
    property int selected_filter: 0
    property int selected_label_filter: 0

    // Torrent context menu: filled by the controller at every right press.
    property bool can_pause: true
    property bool can_resume: true
    property var tag_names: []
    property var tag_checked: []
    property var ratio_choices: []
    property var seed_time_choices: []
    property bool label_menu_open: false
    property bool tags_menu_open: false
    property bool ratio_menu_open: false
    property bool seed_time_menu_open: false
    property bool queue_menu_open: false
    property var context_popup: null
    // Where the File, View and Help drop-downs open (their titles' left edges).
    readonly property real file_menu_x: menu_titles.x + file_title.x
    readonly property real view_menu_x: menu_titles.x + view_title.x
    readonly property real help_menu_x: menu_titles.x + help_title.x

    // Status bar.
    property bool alt_speed_active: false
    property string download_rate_text: "0 bytes/s"
    property string upload_rate_text: "0 bytes/s"
    property string dht_nodes_text
    property int port_state: 1
    property string port_text
    property bool proxy_active: false
    property string proxy_text
    property bool bind_interface_set: false
    property bool bind_interface_lost: false
    property string bind_interface_text
    property int web_client_count: 0
    property string web_clients_text

    // Status banner.
    property string status_message
    property bool status_is_error: false
    // The banner keeps its last message while it fades out, so that it does not
    // shrink to an empty pill; its width rounds up, so that a short message never wraps.
    property string banner_message
    onStatus_messageChanged: if (status_message !== "") banner_message = status_message
    readonly property real status_banner_width: Math.min(Math.ceil(banner_measure.advanceWidth) + 34, width - 40, 560)

    signal action(string id)
    signal plugin_menu_opened(int index)
    signal plugin_menu_entry_chosen(string id)
    signal import_source_chosen(int index)
    signal theme_chosen(string theme)
    signal setting_toggled(string key, bool value)
    signal filter_chosen(int index)
    signal label_chosen(int index)
    signal tag_toggled(int index)
    signal ratio_limit_chosen(int index)
    signal seed_time_limit_chosen(int index)
    signal label_filter_chosen(int index)
    signal filter_text_changed(string text)
    signal row_clicked(int row, bool control, bool shift)
    signal row_context_requested(int row)
    signal list_background_clicked()
    signal select_all()
    signal remove_requested()
    signal remove_selected(bool delete_files)
    signal sort_by_column(int column)
    signal column_resized(int list, int column, real width)
    signal column_width_reset(int list, int column)
    signal reset_column_widths(int list)
    signal chart_width_committed(string key, real width)
    signal details_layout_changed(real height, real split)
    signal window_width_changed(real width)

    // Keyboard navigation of the list: moves the keyboard row, selects it and
    // keeps it in view.
    // Opens a fresh torrent context menu at (popup_x, popup_y), closing an open one.
    function open_context_menu() {
        if (context_popup) {
            context_popup.close()
        }
        // Every opening starts with its sections closed, so that no entry sits
        // where another was the last time.
        label_menu_open = false
        tags_menu_open = false
        ratio_menu_open = false
        seed_time_menu_open = false
        queue_menu_open = false
        context_popup = context_menu_component.createObject(root.contentItem, {x: popup_x, y: popup_y})
        context_popup.open()
    }

    // Opens the column header menu of a list (0 torrents, 1 files, 2 peers, 3
    // trackers) at a window position.
    function open_header_menu(list, x, y) {
        popup_x = x
        popup_y = y
        header_menu_list = list
        header_menu.x = x
        header_menu.y = y
        header_menu.open()
    }

    function select_row(row) {
        if (list.count === 0) {
            return
        }
        current_row = row
        row_clicked(row, false, false)
        list.positionViewAtIndex(row, ListView.Contain)
    }

    width: 1280
    height: 800
    minimumWidth: 800
    minimumHeight: 520
    title: window_title
    color: pal.background

    function apply_theme() { pal.color_scheme = theme_id === "dark" ? 1 : (theme_id === "light" ? 2 : 0) }
    onTheme_idChanged: apply_theme()
    onWidthChanged: window_width_changed(width)
    onOpen_menuChanged: {
        header_menu.close()
        // A drop-down opens with its sections closed, so that no entry sits
        // where another was the last time.
        import_menu_open = false
        filters_menu_open = false
        labels_menu_open = false
        theme_menu_open = false
    }
    onWindow_blockedChanged: {
        if (!window_blocked) {
            list_body.forceActiveFocus()
        }
    }
    Component.onCompleted: {
        apply_theme()
        list_body.forceActiveFocus()
    }

    TextMetrics {
        id: banner_measure
        font.pixelSize: 13
        text: root.banner_message
    }

    // Everything the user works with; disabled, with its keys, while a dialog blocks the window.
    Item {
        id: bands
        anchors.fill: parent
        enabled: !root.window_blocked

        readonly property real console_height: console_slot.item ? console_slot.height : 0
        readonly property real status_height: root.show_status_bar && status_slot.item ? 26 : 0
        readonly property real details_band: root.show_details_panel ? 6 + root.details_height : 0

        Rectangle {
            id: menu_bar
            width: root.width
            height: 30
            color: root.pal.background

            // Anchored, not placed by x, so that a mirrored window starts it at the right edge.
            Row {
                id: menu_titles
                anchors.left: parent.left
                MenuBarItem {
                    id: file_title
                    height: 30
                    globals: root.globals
                    text: root.t("amp_file")
                    open: root.open_menu === 1
                    onClicked: root.open_menu = root.open_menu === 1 ? 0 : 1
                    onHovered: {
                        if (root.open_menu !== 0) {
                            root.open_menu = 1
                        }
                    }
                }
                MenuBarItem {
                    id: view_title
                    height: 30
                    globals: root.globals
                    text: root.t("amp_view")
                    open: root.open_menu === 2
                    onClicked: root.open_menu = root.open_menu === 2 ? 0 : 2
                    onHovered: {
                        if (root.open_menu !== 0) {
                            root.open_menu = 2
                        }
                    }
                }
                MenuBarItem {
                    id: help_title
                    height: 30
                    globals: root.globals
                    text: root.t("amp_help")
                    open: root.open_menu === 3
                    onClicked: root.open_menu = root.open_menu === 3 ? 0 : 3
                    onHovered: {
                        if (root.open_menu !== 0) {
                            root.open_menu = 3
                        }
                    }
                }
                Repeater {
                    model: root.plugin_menu_titles
                    delegate: MenuBarItem {
                        id: plugin_title
                        required property int index
                        required property string modelData
                        height: 30
                        globals: root.globals
                        text: modelData
                        open: root.open_menu === 4 && root.open_plugin_menu === index
                        function show_menu() {
                            root.open_plugin_menu = index
                            root.plugin_menu_x = menu_titles.x + plugin_title.x
                            root.plugin_menu_opened(index)
                            root.open_menu = 4
                        }
                        onClicked: {
                            if (root.open_menu === 4 && root.open_plugin_menu === index) {
                                root.open_menu = 0
                            } else {
                                show_menu()
                            }
                        }
                        onHovered: {
                            if (root.open_menu !== 0) {
                                show_menu()
                            }
                        }
                    }
                }
            }
        }

        // The console strip's place (its component is the console filter's).
        Loader {
            id: console_slot
            y: 30
            width: root.width
            active: root.show_console_input
            sourceComponent: ConsolePanel {
                globals: root.globals
                filter_valid: root.filter_valid
                onFilter_text_changed: text => root.filter_text_changed(text)
            }
        }

        Rectangle {
            id: toolbar
            y: 30 + bands.console_height
            width: root.width
            height: 38
            color: root.pal.background

            Row {
                anchors.left: parent.left
                anchors.leftMargin: 6
                y: 4
                spacing: 2

                ToolbarButton {
                    id: add_magnet_button
                    globals: root.globals
                    tooltip: root.t("add_magnet_link_s")
                    onClicked: root.action("add-magnet")
                    LinkIcon { x: 7; y: 5; color: "#2f80ed" }
                }
                ToolbarButton {
                    globals: root.globals
                    tooltip: root.t("add_torrent_s")
                    onClicked: root.action("add-torrent")
                    AddIcon { x: 7; y: 5; color: "#2f80ed" }
                }
                ToolbarSeparator { globals: root.globals }
                ToolbarButton {
                    id: remove_button
                    globals: root.globals
                    usable: root.selection_count > 0
                    tooltip: root.t("remove")
                    onClicked: root.remove_requested()
                    TrashIcon { x: 7; y: 5; color: remove_button.usable ? "#e5484d" : remove_button.dimmed_color }
                }
                ToolbarButton {
                    id: resume_button
                    globals: root.globals
                    usable: root.selection_count > 0
                    tooltip: root.t("resume")
                    onClicked: root.action("resume")
                    PlayIcon { x: 7; y: 5; color: resume_button.usable ? "#2ea043" : resume_button.dimmed_color }
                }
                ToolbarButton {
                    id: pause_button
                    globals: root.globals
                    usable: root.selection_count > 0
                    tooltip: root.t("pause")
                    onClicked: root.action("pause")
                    StopSquareIcon { x: 7; y: 5; color: pause_button.usable ? "#e8912d" : pause_button.dimmed_color }
                }
                ToolbarSeparator { globals: root.globals }
                ToolbarButton {
                    id: queue_top_button
                    globals: root.globals
                    usable: root.selection_count > 0
                    tooltip: root.t("queue_top")
                    onClicked: root.action("queue-top")
                    QueueArrowIcon {
                        x: 7; y: 5; end_bar: true
                        color: queue_top_button.usable ? root.pal.foreground : queue_top_button.dimmed_color
                    }
                }
                ToolbarButton {
                    id: queue_up_button
                    globals: root.globals
                    usable: root.selection_count > 0
                    tooltip: root.t("up")
                    onClicked: root.action("queue-up")
                    QueueArrowIcon {
                        x: 7; y: 5
                        color: queue_up_button.usable ? root.pal.foreground : queue_up_button.dimmed_color
                    }
                }
                ToolbarButton {
                    id: queue_down_button
                    globals: root.globals
                    usable: root.selection_count > 0
                    tooltip: root.t("down")
                    onClicked: root.action("queue-down")
                    QueueArrowIcon {
                        x: 7; y: 5; down: true
                        color: queue_down_button.usable ? root.pal.foreground : queue_down_button.dimmed_color
                    }
                }
                ToolbarButton {
                    id: queue_bottom_button
                    globals: root.globals
                    usable: root.selection_count > 0
                    tooltip: root.t("queue_bottom")
                    onClicked: root.action("queue-bottom")
                    QueueArrowIcon {
                        x: 7; y: 5; down: true; end_bar: true
                        color: queue_bottom_button.usable ? root.pal.foreground : queue_bottom_button.dimmed_color
                    }
                }
                ToolbarSeparator { globals: root.globals }
                ToolbarButton {
                    globals: root.globals
                    tinted: root.alt_speed_active
                    tooltip: root.t("alt_speed_now")
                    onClicked: root.action("alt-speed")
                    TurtleIcon { x: 8; y: 6; color: "#3fa34d" }
                }
                ToolbarButton {
                    globals: root.globals
                    tooltip: root.t("preferences")
                    onClicked: root.action("preferences")
                    GearIcon { x: 8; y: 6; size: 18; color: "#8b5cf6" }
                }
                ToolbarSeparator { globals: root.globals }
                Item {
                    width: root.download_chart_width
                    height: 30
                    TransferChart {
                        id: download_chart
                        y: 2
                        width: parent.width
                        globals: root.globals
                        label: "DL"
                        graph_color: "#2ea043"
                        graph_commands: root.download_chart_path
                        tooltip: root.download_chart_tooltip
                        onResized: width => root.download_chart_width = width
                        onResize_done: width => root.chart_width_committed("ui.chart_down_width", width)
                        onReset_width: {
                            root.download_chart_width = 96
                            root.chart_width_committed("ui.chart_down_width", 96)
                        }
                    }
                }
                Item { width: 4; height: 30 }
                Item {
                    width: root.upload_chart_width
                    height: 30
                    TransferChart {
                        id: upload_chart
                        y: 2
                        width: parent.width
                        globals: root.globals
                        label: "UL"
                        graph_color: "#2f80ed"
                        graph_commands: root.upload_chart_path
                        tooltip: root.upload_chart_tooltip
                        onResized: width => root.upload_chart_width = width
                        onResize_done: width => root.chart_width_committed("ui.chart_up_width", width)
                        onReset_width: {
                            root.upload_chart_width = 96
                            root.chart_width_committed("ui.chart_up_width", 96)
                        }
                    }
                }
            }
        }

        // The content band: the torrent list, scrolled sideways as a whole with
        // its header, its rows scrolled up and down below the header.
        Item {
            id: content_area
            y: toolbar.y + 38
            width: Math.max(root.width, 50)
            height: Math.max(50, root.height - y - bands.details_band - bands.status_height)
            clip: true
            // The vertical scroll bar on the side a line ends.
            Mirror.children: LayoutMirroring.enabled

            Flickable {
                id: outer
                anchors.fill: parent
                // Opens at the start of a line: the right end in a mirrored window.
                Mirror.children: LayoutMirroring.enabled
                contentWidth: Math.max(width, root.globals.torrent_columns.total_width + root.globals.torrent_columns.extra_width)
                contentHeight: height
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                interactive: false
                readonly property bool sideways: root.globals.torrent_columns.total_width > width
                ScrollBar.horizontal: ScrollBar {
                    objectName: "torrent_list_sideways_bar"
                    policy: outer.sideways ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }

                Rectangle {
                    id: header
                    objectName: "torrent_list_header"
                    width: outer.contentWidth
                    height: 28
                    color: root.pal.control
                    // The titles from the line's start, over their columns.
                    Mirror.children: LayoutMirroring.enabled

                    Row {
                        Repeater {
                            model: root.globals.torrent_columns.titles
                            delegate: ColumnHeaderCell {
                                globals: root.globals
                                sort_column: root.sort_column
                                sort_ascending: root.sort_ascending
                                onSort_requested: column => root.sort_by_column(column)
                                onResizing: (column, width) => root.globals.torrent_columns.set_width(column, width)
                                onResized: (column, width) => root.column_resized(0, column, width)
                                onReset_requested: column => root.column_width_reset(0, column)
                                onMenu_requested: (x, y) => {
                                    root.popup_x = x
                                    root.popup_y = y
                                    root.header_menu_list = 0
                                    header_menu.x = x
                                    header_menu.y = y
                                    header_menu.open()
                                }
                            }
                        }
                    }
                }

                FocusScope {
                    id: list_body
                    y: 28
                    width: outer.contentWidth
                    height: Math.max(50, outer.height - 28 - (outer.sideways ? 18 : 0))
                    focus: true
                    // Page Up and Down move by the rows the list shows whole, as the file tree's do.
                    function page() { return Math.max(1, Math.floor(height / 26)) }

                    ListView {
                        id: list
                        objectName: "torrent_list"
                        anchors.fill: parent
                        model: root.rows
                        clip: true
                        reuseItems: true
                        cacheBuffer: 0
                        boundsBehavior: Flickable.StopAtBounds
                        flickableDirection: Flickable.VerticalFlick
                        ScrollBar.vertical: vertical_bar
                        Accessible.role: Accessible.List
                        Accessible.name: "torrents"
                        delegate: TorrentListRow {
                            globals: root.globals
                            width: list.width
                            // The part the view shows, in the columns' own coordinates.
                            shown_left: outer.Mirror.children ? list.width - outer.contentX - outer.width : outer.contentX
                            shown_right: outer.Mirror.children ? list.width - outer.contentX : outer.contentX + outer.width
                            onPressed_row: (index, button, control, shift, x, y) => {
                                list_body.forceActiveFocus()
                                if (button === Qt.RightButton) {
                                    root.row_context_requested(index)
                                    root.popup_x = x
                                    root.popup_y = y
                                    root.open_context_menu()
                                } else {
                                    root.current_row = index
                                    root.row_clicked(index, control, shift)
                                }
                            }
                        }
                    }
                    MouseArea {
                        y: Math.min(list_body.height, list.count * 26)
                        width: list_body.width
                        height: list_body.height - y
                        onPressed: {
                            list_body.forceActiveFocus()
                            root.list_background_clicked()
                        }
                    }
                    Keys.onPressed: event => {
                        if (root.window_blocked) {
                            return
                        }
                        const control = (event.modifiers & Qt.ControlModifier) !== 0
                        if (event.key === Qt.Key_Delete) {
                            root.remove_requested()
                        } else if (control && event.key === Qt.Key_A) {
                            root.select_all()
                        } else if (event.key === Qt.Key_Up) {
                            root.select_row(Math.max(root.current_row - 1, 0))
                        } else if (event.key === Qt.Key_Down) {
                            root.select_row(Math.min(root.current_row + 1, list.count - 1))
                        } else if (event.key === Qt.Key_Home) {
                            root.select_row(0)
                        } else if (event.key === Qt.Key_End) {
                            root.select_row(list.count - 1)
                        } else if (event.key === Qt.Key_PageUp) {
                            root.select_row(Math.max(root.current_row - list_body.page(), 0))
                        } else if (event.key === Qt.Key_PageDown) {
                            root.select_row(Math.max(0, Math.min(root.current_row + list_body.page(), list.count - 1)))
                        } else {
                            return
                        }
                        event.accepted = true
                    }
                }
            }
            ScrollBar {
                id: vertical_bar
                x: content_area.width - width
                y: 28
                height: list_body.height
                orientation: Qt.Vertical
                policy: ScrollBar.AsNeeded
            }
        }

        // Dragging the strip up makes the details panel taller.
        Rectangle {
            id: details_splitter
            visible: root.show_details_panel
            y: content_area.y + content_area.height
            width: root.width
            height: 6
            color: root.pal.border

            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.SizeVerCursor
                preventStealing: true
                onPressed: mouse => {
                    root.details_drag_start_height = root.details_height
                    root.details_drag_press_y = mapToItem(null, 0, mouse.y).y
                }
                onPositionChanged: mouse => {
                    if (!pressed) {
                        return
                    }
                    const p = mapToItem(null, 0, mouse.y).y
                    let h = root.details_drag_start_height - (p - root.details_drag_press_y)
                    h = Math.max(h, 120)
                    h = Math.min(h, root.height - 220)
                    root.details_height = h
                }
                onReleased: root.details_layout_changed(root.details_height, root.details_split)
            }
        }

        // The details panel; made with the window and kept while it is switched
        // off, so that its tab and its edits are still there when it comes back.
        Rectangle {
            id: details_frame
            visible: root.show_details_panel
            y: details_splitter.y + 6
            width: root.width
            height: root.details_height
            color: root.pal.background

            DetailsPanel {
                anchors.fill: parent
                globals: root.globals
                host: root
            }
        }

        // The status bar's place (its component is the status bar's).
        Loader {
            id: status_slot
            y: root.height - 26
            width: root.width
            height: 26
            active: root.show_status_bar
            sourceComponent: StatusBar {
                globals: root.globals
                torrent_count: list.count
                dht_nodes_text: root.dht_nodes_text
                download_rate_text: root.download_rate_text
                upload_rate_text: root.upload_rate_text
                port_state: root.port_state
                port_text: root.port_text
                proxy_active: root.proxy_active
                proxy_text: root.proxy_text
                web_client_count: root.web_client_count
                web_clients_text: root.web_clients_text
                bind_interface_set: root.bind_interface_set
                bind_interface_lost: root.bind_interface_lost
                bind_interface_text: root.bind_interface_text
            }
        }
    }

    // The status banner: one short message near the bottom edge, faded in and out.
    Item {
        id: banner
        width: root.status_banner_width
        height: Math.max(banner_text.implicitHeight + 18, 34)
        x: (root.width - width) / 2
        y: root.height - height - (root.show_status_bar ? 46 : 20)
        opacity: root.status_message !== "" ? 1 : 0
        visible: opacity > 0
        Behavior on opacity {
            NumberAnimation { duration: 150 }
        }

        Rectangle {
            anchors.fill: parent
            radius: 6
            color: root.status_is_error ? "#b3261e" : root.pal.accent

            Text {
                id: banner_text
                x: 16
                width: parent.width - 32
                anchors.verticalCenter: parent.verticalCenter
                text: root.banner_message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: root.status_is_error ? "#ffffff" : root.pal.accent_foreground
                Accessible.role: Accessible.StaticText
                Accessible.name: root.status_message
            }
        }
    }

    // Escape closes the open drop-down, wherever the keyboard focus is; only
    // while one is open, so that it takes Escape from nobody else.
    Shortcut {
        sequence: "Escape"
        enabled: root.open_menu !== 0 && !root.window_blocked
        onActivated: root.open_menu = 0
    }

    // A click below the menu bar closes the open drop-down and goes no further.
    MouseArea {
        id: menu_dismiss_area
        visible: root.open_menu !== 0
        y: 30
        width: root.width
        height: root.height - 30
        onClicked: root.open_menu = 0
    }

    // The drop-down menus' place: shown while `open_menu` names one.
    Loader {
        id: menu_slot
        y: 30
        // Under its title; in a mirrored window its right edge at the title's.
        readonly property real title_x: root.open_menu === 1 ? root.file_menu_x : root.open_menu === 2 ? root.view_menu_x
                                       : root.open_menu === 3 ? root.help_menu_x : root.plugin_menu_x
        readonly property real title_width: root.open_menu === 1 ? file_title.width : root.open_menu === 2 ? view_title.width
                                           : root.open_menu === 3 ? help_title.width : 0
        x: root.globals.translator.right_to_left && item ? title_x + title_width - item.width : title_x
        sourceComponent: root.open_menu === 1 ? file_menu : root.open_menu === 2 ? view_menu
                       : root.open_menu === 3 ? help_menu : root.open_menu === 4 ? plugin_menu : undefined
    }
    Component { id: file_menu; FileMenu { globals: root.globals; host: root } }
    Component { id: view_menu; ViewMenu { globals: root.globals; host: root } }
    Component { id: help_menu; HelpMenu { globals: root.globals; host: root } }
    Component { id: plugin_menu; PluginMenuPopup { globals: root.globals; host: root } }
    Component {
        id: context_menu_component
        TorrentContextMenu {
            id: context_menu
            globals: root.globals
            host: root
            onClosed: {
                if (root.context_popup === context_menu) {
                    root.context_popup = null
                }
                destroy()
            }
        }
    }

    ColumnHeaderMenu {
        id: header_menu
        parent: root.contentItem
        globals: root.globals
        onReset_chosen: root.reset_column_widths(root.header_menu_list)
    }

    // Swallows every pointer event while a dialog of the controller is open, and
    // dims the window, so that it looks as unavailable as it is.
    MouseArea {
        id: input_blocker
        visible: root.window_blocked
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true

        Rectangle {
            objectName: "blocking_veil"
            anchors.fill: parent
            color: root.pal.dark ? "#73000000" : "#2e000000"
        }
    }

    // Flipping `repaint_toggle` changes one pixel value, so the window paints again.
    Rectangle {
        anchors.fill: parent
        color: root.repaint_toggle ? "#00000001" : "#00000000"
    }
}
