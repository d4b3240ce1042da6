// The details panel under the torrent list: a strip of four tabs (Overview,
// Files, Peers, Trackers) over the page of the one that is selected (the other
// pages do not exist), veiled with a spinner while a newly selected torrent's
// details are on their way. The root holds the panel's whole state; the
// controller's details unit writes it and answers its signals, the pages bind
// and write it, and a page made again finds it all. The main window (`host`)
// keeps the Overview's column split and the panel's height, and opens the
// column header menu.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Item {
    id: details
    objectName: "details_panel"
    required property SharedGlobals globals
    property var host: null
    readonly property WindowPalette pal: globals.palette
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }

    // The frame: the selected tab (0 Overview, 1 Files, 2 Peers, 3 Trackers) and the veil.
    property int details_tab: 0
    property bool details_loading: false
    signal details_tab_changed()
    // The Overview's divider was double-clicked: fit it to the texts again.
    signal overview_fit_requested()

    // Overview: the controller's texts and the two layers of the pieces bar;
    // the tab reports the bar's width.
    property string overview_name: "-"
    property string overview_hash_label
    property string overview_hash: "-"
    property string overview_second_hash_label
    property string overview_second_hash
    property string overview_save_path: "-"
    property string overview_status: "-"
    property string overview_downloaded: "-"
    property string overview_uploaded: "-"
    property string overview_ratio: "-"
    property string overview_peers: "-"
    property string overview_added_on: "-"
    property string overview_completed_on: "-"
    property var overview_pieces_image
    property var overview_pieces_overlay
    property real overview_bar_width: 0

    // Files: the rows, the selected row, the file a context menu is open for,
    // and the entries plugins add to that menu (records id, label, plugin_id,
    // plugin_name). Files are named by their index in the torrent, folders by
    // their path, never by a row.
    property var file_rows: null
    property int files_current_row: -1
    property int file_menu_index: -1
    property string file_menu_name
    property var plugin_file_menu_items: []
    signal file_folder_toggled(string path)
    signal file_priority_clicked(int file_index)
    signal file_include_toggled(int file_index, string path)
    signal open_file_clicked(int file_index)
    signal plugin_file_menu_clicked(string plugin_id, string id, int file_index, string file_name)

    // Peers.
    property var peer_rows: null

    // Trackers: the rows, the add row, the row pressed last and the row whose
    // URL is edited in place (-1 for none).
    property var tracker_rows: null
    property var tracker_tier_choices: []
    property string new_tracker_url
    property int new_tracker_tier: 0
    property int selected_tracker_index: -1
    property string selected_tracker_url
    property int tracker_edit_index: -1
    property string tracker_edit_text
    signal add_tracker_clicked()
    signal edit_tracker_clicked()
    signal remove_tracker_clicked()
    signal tracker_edit_accepted()

    // The open context menus, one of each kind.
    property var file_menu_popup: null
    property var tracker_menu_popup: null
    function open_file_menu(x, y) {
        if (file_menu_popup) {
            file_menu_popup.close()
        }
        file_menu_popup = file_menu_component.createObject(host.contentItem, {x: x, y: y})
        file_menu_popup.open()
    }
    function open_tracker_menu(x, y) {
        if (tracker_menu_popup) {
            tracker_menu_popup.close()
        }
        tracker_menu_popup = tracker_menu_component.createObject(host.contentItem, {x: x, y: y})
        tracker_menu_popup.open()
    }
    function choose_tab(index) {
        details_tab = index
        details_tab_changed()
    }

    Rectangle {
        id: tab_bar
        width: details.width
        height: 29
        color: details.pal.control

        Rectangle {
            y: 28
            width: parent.width
            height: 1
            color: details.pal.border
        }
        Flickable {
            id: strip_view
            width: parent.width
            height: 29
            contentWidth: strip.width + 6
            contentHeight: 29
            interactive: false
            clip: true
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            readonly property bool overflows: contentWidth > width + 6
            // The tabs from the line's start.
            Mirror.children: LayoutMirroring.enabled
            ScrollBar.horizontal: ScrollBar {
                policy: strip_view.overflows ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
            }

            Row {
                id: strip
                x: 6
                y: 1
                spacing: 2
                DetailsTabButton {
                    id: overview_tab
                    objectName: "details_tab_0"
                    globals: details.globals
                    text: details.t("overview")
                    selected: details.details_tab === 0
                    onClicked: details.choose_tab(0)
                    ChartIcon { color: overview_tab.icon_color }
                }
                DetailsTabButton {
                    id: files_tab
                    objectName: "details_tab_1"
                    globals: details.globals
                    text: details.t("files")
                    selected: details.details_tab === 1
                    onClicked: details.choose_tab(1)
                    DocumentIcon { color: files_tab.icon_color }
                }
                DetailsTabButton {
                    id: peers_tab
                    objectName: "details_tab_2"
                    globals: details.globals
                    text: details.t("peers")
                    selected: details.details_tab === 2
                    onClicked: details.choose_tab(2)
                    PeopleIcon { color: peers_tab.icon_color }
                }
                DetailsTabButton {
                    id: trackers_tab
                    objectName: "details_tab_3"
                    globals: details.globals
                    text: details.t("trackers")
                    selected: details.details_tab === 3
                    onClicked: details.choose_tab(3)
                    TargetIcon { color: trackers_tab.icon_color }
                }
            }
        }
        // A wheel turn over a strip wider than the panel moves it sideways.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.NoButton
            onWheel: wheel => {
                if (!strip_view.overflows) {
                    wheel.accepted = false
                    return
                }
                let delta = wheel.pixelDelta.x !== 0 ? wheel.pixelDelta.x : wheel.pixelDelta.y
                if (delta === 0) {
                    delta = (Math.abs(wheel.angleDelta.x) > 0 ? wheel.angleDelta.x : wheel.angleDelta.y) / 3
                }
                const furthest = strip_view.contentWidth - strip_view.width
                strip_view.contentX = Math.max(0, Math.min(furthest, strip_view.contentX - delta))
            }
        }
    }

    // The selected tab's page; the others are not made.
    Item {
        id: page
        y: 29
        width: details.width
        height: Math.max(0, details.height - 29)

        Loader {
            anchors.fill: parent
            active: details.details_tab === 0
            sourceComponent: OverviewTab { globals: details.globals; panel: details; host: details.host }
        }
        Loader {
            anchors.fill: parent
            active: details.details_tab === 1
            sourceComponent: FilesTab { globals: details.globals; panel: details; host: details.host }
        }
        Loader {
            anchors.fill: parent
            active: details.details_tab === 2
            sourceComponent: PeersTab { globals: details.globals; panel: details; host: details.host }
        }
        Loader {
            anchors.fill: parent
            active: details.details_tab === 3
            sourceComponent: TrackersTab { globals: details.globals; panel: details; host: details.host }
        }
    }

    // The veil over a torrent whose details are on their way: it takes every press.
    Item {
        objectName: "details_veil"
        anchors.fill: parent
        opacity: details.details_loading ? 1 : 0
        visible: opacity > 0
        Behavior on opacity {
            NumberAnimation { duration: 180; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
        }
        Rectangle {
            anchors.fill: parent
            color: "#99000000"
        }
        MouseArea {
            anchors.fill: parent
            enabled: details.details_loading
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: wheel => wheel.accepted = true
        }
        BusyIndicator {
            x: (details.width - 32) / 2
            y: (details.height - 32) / 2
            width: 32
            height: 32
            running: details.details_loading
            Accessible.role: Accessible.ProgressBar
            Accessible.name: details.t("loading")
        }
    }

    Component {
        id: file_menu_component
        FileContextMenu {
            id: file_menu
            globals: details.globals
            panel: details
            onClosed: {
                if (details.file_menu_popup === file_menu) {
                    details.file_menu_popup = null
                }
                destroy()
            }
        }
    }
    Component {
        id: tracker_menu_component
        TrackerContextMenu {
            id: tracker_menu
            globals: details.globals
            panel: details
            onClosed: {
                if (details.tracker_menu_popup === tracker_menu) {
                    details.tracker_menu_popup = null
                }
                destroy()
            }
        }
    }
}
