// The Preferences dialog: 900 px wide, as high as the page it shows (within
// the screen limit, the page scrolling beyond it), with the strip of the ten
// page tabs, the page and the footer with the note and Cancel and OK. It holds
// every value its pages show as a root property and raises a root signal for
// every action; the window controller fills the properties, answers the
// signals and reads the properties back on OK. The window never writes a
// setting itself. Escape cancels and Return is OK; a focused button takes
// Space, Return and Enter; Tab walks the shown page's controls, then Cancel
// and OK.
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
    // A sub-option's caption: four spaces, then the text.
    function sub(key) { return "    " + t(key) }

    // Frame: the page shown (0 general, 1 downloads, 2 connection, 3 proxy,
    // 4 web interface, 5 plugins, 6 labels and filters, 7 database, 8 speed,
    // 9 queue and seeding); a failed save's message, shown in the footer.
    property int current_page: 0
    property string save_error

    // General page.
    property int locale_name: 0
    property var language_choices: []
    property int theme_id: 0
    property var theme_choices: []
    property bool skip_add_torrent_dialog: false
    property bool confirm_remove_torrent: false
    property bool confirm_tracker_change: false
    property bool show_in_notification_area: false
    property int close_action: 0
    property var close_action_choices: []
    property bool minimize_to_notification_area: false
    property bool speed_in_title: false
    property bool autostart: false
    property bool autostart_available: true
    property int startup_window: 0
    property int renderer: 0
    property bool file_associations_available: false
    property bool notifications_download_complete: false
    property bool update_checks_enabled: false
    property bool show_padding_files: false

    // Downloads page.
    property string default_save_path
    property bool pause_on_low_disk_space: false
    property string pause_on_low_disk_space_limit
    property bool downloads_incomplete_enabled: false
    property string downloads_incomplete_path
    property bool move_completed_downloads: false
    property string move_completed_downloads_path
    property bool watch_enabled: false
    property string watch_path
    property bool watch_start: false
    property int watch_label_id: 0
    property var watch_label_choices: []

    // Connection page.
    property string listen_address
    property string listen_port
    property bool enable_dht: false
    property bool enable_lsd: false
    property bool enable_utp: false
    property bool enable_pex: false
    property bool geoip_enabled: false
    property bool ipfilter_enabled: false
    property string ipfilter_file_path
    property bool require_outgoing_encryption: false
    property bool require_incoming_encryption: false
    property bool anonymous_mode: false

    // Proxy page. The stored proxy password is never shown: the field holds a
    // new one, and `proxy_has_password` says whether one is stored.
    property int proxy_type: 0
    property var proxy_type_choices: []
    property string proxy_host
    property string proxy_port
    property string proxy_username
    property string proxy_password
    property bool proxy_has_password: false
    property string network_bind_interface
    property bool network_strict: false
    property bool proxy_hostnames: false
    property bool proxy_peers: false
    property bool proxy_trackers: false

    // Web interface page.
    property bool webui_enabled: false
    property string webui_bind_address
    property string webui_port
    property string webui_username
    property string webui_password
    property bool webui_has_password: false
    property int webui_tls_mode: 0
    property var webui_tls_mode_choices: []
    property string webui_tls_cert_path
    property string webui_tls_key_path
    property bool webui_qbittorrent_api: false
    property string webui_auth_max_failures
    property string webui_auth_window
    property string webui_auth_block
    property string webui_status
    property bool webui_running: false
    property string webui_warning
    property bool web_advanced_open: false

    // Plugins page: one record per plugin (name, error, icon, permissions,
    // configurable, enabled, has_window, needs_approval).
    property bool plugins_enabled: false
    property var plugins: []

    // Labels and filters page, with the tags.
    property var labels: []
    property int selected_label: -1
    property string label_name
    property string label_save_path
    property var filters: []
    property int selected_filter: -1
    property string filter_name
    property string filter_expression
    property bool filter_valid: true
    property var tags: []
    property int selected_tag: -1
    property string new_tag_name

    // Database page.
    property bool database_encrypted: false
    property string database_key_path
    property string database_message
    property string transfer_message
    property bool transfer_failed: false

    // Speed page.
    property bool enable_download_rate_limit: false
    property string download_rate_limit
    property bool enable_upload_rate_limit: false
    property string upload_rate_limit
    property bool speed_alt_enabled: false
    property string speed_alt_download_rate
    property string speed_alt_upload_rate
    property bool speed_schedule_enabled: false
    property string speed_schedule_from
    property string speed_schedule_to
    property var speed_schedule_day_names: []
    property var speed_schedule_days: []

    // Queue and seeding page.
    property string active_limit
    property string active_downloads
    property string active_seeds
    property bool queue_share_limit_enabled: false
    property string share_ratio_limit
    property string queue_seed_time_limit
    property int queue_share_limit_action: 0
    property var share_limit_action_choices: []

    signal accept()
    signal cancel()
    signal browse_save_path()
    signal browse_incomplete_path()
    signal browse_move_completed_path()
    signal browse_watch_path()
    signal browse_label_save_path()
    signal browse_ip_filter()
    signal browse_certificate()
    signal browse_private_key()
    signal check_web_settings()
    signal reset_web_login_limits()
    signal export_settings()
    signal import_settings()
    signal set_default_associations()
    signal set_database_encryption(bool enable)
    signal add_tag()
    signal delete_tag()
    signal select_label(int row)
    signal save_label()
    signal delete_label()
    signal select_filter(int row)
    signal save_filter()
    signal delete_filter()
    signal check_filter_expression(string expression)
    signal open_plugin(int row)
    signal configure_plugin(int row)
    signal set_plugin_enabled(int row, bool enabled)
    signal approve_plugin(int row)
    signal open_plugins_folder()
    signal set_schedule_day(int day, bool checked)

    // The pages in page order, the tabs in strip order with their pages.
    readonly property var pages: [general_page, downloads_page, connection_page, proxy_page, web_page,
                                  plugins_page, labels_page, database_page, speed_page, queue_page]
    readonly property real page_content_height: current_page >= 0 && current_page < 10
                                                ? pages[current_page].content_height : 0
    // The tab row is 6 px in; it does not fit when it needs more than 6 px beyond the strip.
    readonly property bool tabs_overflow: 6 + tab_row.implicitWidth > tab_strip.width + 6
    readonly property real frame_height: footer.height + (tabs_overflow ? 52 : 32) + 34
    readonly property real fitted_height: {
        const wanted = page_content_height + frame_height
        const limit = globals.screen_limit.max_height
        return isNaN(limit) ? wanted : Math.min(wanted, limit)
    }

    // The tab of the page shown is scrolled into the strip when the tabs do not fit.
    function reveal_tab() {
        for (let i = 0; i < tab_row.children.length; ++i) {
            const tab = tab_row.children[i]
            if (tab.page !== current_page || tab.width === undefined) {
                continue
            }
            const left = tab_row.x + tab.x
            const right = left + tab.width
            if (left < tab_strip.contentX) {
                tab_strip.contentX = Math.max(0, left - 6)
            } else if (right > tab_strip.contentX + tab_strip.width) {
                tab_strip.contentX = Math.min(Math.max(0, tab_strip.contentWidth - tab_strip.width),
                                              right - tab_strip.width + 6)
            }
            return
        }
    }
    // A key on the focused tab: the tab `delta` places along (held at the strip's
    // ends) shows its page and takes the focus.
    function step_tab(from, delta) {
        const next = Math.max(0, Math.min(tab_repeater.count - 1, from + delta))
        const tab = tab_repeater.itemAt(next)
        if (!tab) {
            return
        }
        // The focus first: the tab left behind drops out of the Tab chain only once it has lost the focus.
        tab.forceActiveFocus(Qt.TabFocusReason)
        current_page = tab.page
    }
    // Later: the tab shown is drawn bold, which widens it first.
    onCurrent_pageChanged: {
        Qt.callLater(reveal_tab)
        // A page shown otherwise than by its tab (a click elsewhere, a refused value) takes the strip's focus along.
        const focused = activeFocusItem
        if (focused && focused.parent === tab_row && focused.page !== current_page) {
            for (let i = 0; i < tab_repeater.count; ++i) {
                const tab = tab_repeater.itemAt(i)
                if (tab && tab.page === current_page) {
                    tab.forceActiveFocus(Qt.OtherFocusReason)
                }
            }
        }
    }
    onVisibleChanged: if (visible) Qt.callLater(reveal_tab)
    onTabs_overflowChanged: Qt.callLater(reveal_tab)

    title: t("preferences")
    color: pal.background
    width: 900
    minimumWidth: 900
    maximumWidth: 900
    height: fitted_height
    minimumHeight: fitted_height
    maximumHeight: fitted_height

    FocusScope {
        id: keys
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: event => {
            root.cancel()
            event.accepted = true
        }
        // Return and Enter are OK, also from a field; a focused button, a
        // multi-line box or an open drop-down takes them itself.
        Keys.onReturnPressed: event => {
            root.accept()
            event.accepted = true
        }
        Keys.onEnterPressed: event => {
            root.accept()
            event.accepted = true
        }

        Rectangle {
            id: top_line
            x: 12
            y: 12
            width: root.width - 24
            height: 1
            color: root.pal.border
        }
        Flickable {
            id: tab_strip
            objectName: "tab_strip"
            x: 12
            y: 13
            width: root.width - 24
            height: root.tabs_overflow ? 50 : 30
            // 6 px before the first tab and after the last.
            contentWidth: 6 + Math.max(tab_row.implicitWidth, tab_row.width) + 6
            contentHeight: height
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            interactive: root.tabs_overflow
            clip: true
            // The tabs from the line's start.
            Mirror.children: LayoutMirroring.enabled
            ScrollBar.horizontal: ScrollBar {
                // Shown while tabs are hidden, so that the user sees there are more.
                policy: tab_strip.contentWidth > tab_strip.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            Row {
                id: tab_row
                x: 6
                y: 1
                spacing: 2
                Repeater {
                    id: tab_repeater
                    model: [
                        { key: "general", page: 0, icon: general_icon },
                        { key: "downloads", page: 1, icon: downloads_icon },
                        { key: "speed", page: 8, icon: speed_icon },
                        { key: "queue_and_seeding", page: 9, icon: queue_icon },
                        { key: "connection", page: 2, icon: connection_icon },
                        { key: "proxy", page: 3, icon: proxy_icon },
                        { key: "web_interface", page: 4, icon: web_icon },
                        { key: "plugins", page: 5, icon: plugins_icon },
                        { key: "labels_and_filters", page: 6, icon: labels_icon },
                        { key: "database", page: 7, icon: database_icon }
                    ]
                    delegate: PageTab {
                        required property var modelData
                        required property int index
                        objectName: "tab_" + modelData.key
                        globals: root.globals
                        label: root.t(modelData.key)
                        page: modelData.page
                        icon: modelData.icon
                        current_page: root.current_page
                        // A clicked tab takes the focus, so that the keys go on from it.
                        onClicked: {
                            forceActiveFocus(Qt.MouseFocusReason)
                            root.current_page = page
                        }
                        onStep: delta => root.step_tab(index, delta)
                    }
                }
            }
        }
        // Over the strip: the wheel moves the tabs sideways while they do not fit.
        MouseArea {
            anchors.fill: tab_strip
            acceptedButtons: Qt.NoButton
            onWheel: wheel => {
                if (!root.tabs_overflow) {
                    wheel.accepted = false
                    return
                }
                const delta = Math.abs(wheel.angleDelta.x) > 0 ? wheel.angleDelta.x : wheel.angleDelta.y
                const most = Math.max(0, tab_strip.contentWidth - tab_strip.width)
                tab_strip.contentX = Math.max(0, Math.min(most, tab_strip.contentX - delta))
                wheel.accepted = true
            }
        }
        Rectangle {
            id: bottom_line
            x: 12
            y: tab_strip.y + tab_strip.height
            width: root.width - 24
            height: 1
            color: root.pal.border
        }

        Item {
            id: page_area
            objectName: "page_area"
            x: 12
            y: bottom_line.y + 1
            width: root.width - 24
            height: Math.max(0, footer.y - 10 - y)

            GeneralPage {
                id: general_page
                objectName: "page_general"
                anchors.fill: parent
                visible: root.current_page === 0
                globals: root.globals
                dialog: root
            }
            DownloadsPage {
                id: downloads_page
                objectName: "page_downloads"
                anchors.fill: parent
                visible: root.current_page === 1
                globals: root.globals
                dialog: root
            }
            ConnectionPage {
                id: connection_page
                objectName: "page_connection"
                anchors.fill: parent
                visible: root.current_page === 2
                globals: root.globals
                dialog: root
            }
            ProxyPage {
                id: proxy_page
                objectName: "page_proxy"
                anchors.fill: parent
                visible: root.current_page === 3
                globals: root.globals
                dialog: root
            }
            WebInterfacePage {
                id: web_page
                objectName: "page_web_interface"
                anchors.fill: parent
                visible: root.current_page === 4
                globals: root.globals
                dialog: root
            }
            PluginsPage {
                id: plugins_page
                objectName: "page_plugins"
                anchors.fill: parent
                visible: root.current_page === 5
                globals: root.globals
                dialog: root
            }
            LabelsAndFiltersPage {
                id: labels_page
                objectName: "page_labels_and_filters"
                anchors.fill: parent
                visible: root.current_page === 6
                globals: root.globals
                dialog: root
            }
            DatabasePage {
                id: database_page
                objectName: "page_database"
                anchors.fill: parent
                visible: root.current_page === 7
                globals: root.globals
                dialog: root
            }
            SpeedPage {
                id: speed_page
                objectName: "page_speed"
                anchors.fill: parent
                visible: root.current_page === 8
                globals: root.globals
                dialog: root
            }
            QueueAndSeedingPage {
                id: queue_page
                objectName: "page_queue_and_seeding"
                anchors.fill: parent
                visible: root.current_page === 9
                globals: root.globals
                dialog: root
            }
        }

        // The note (what OK applies, or that the page saves at once), or a failed
        // save's message, then Cancel and OK at the right.
        Item {
            id: footer
            x: 12
            y: root.height - 12 - height
            width: root.width - 24
            height: Math.max(32, cancel_button.implicitHeight)
            // The note where a line starts, the buttons at its end.
            Mirror.children: LayoutMirroring.enabled

            Text {
                objectName: "footer_note"
                width: Math.min(implicitWidth, cancel_button.x - 8)
                height: footer.height
                // The labels and database pages store what their buttons do at once.
                text: root.save_error !== "" ? root.save_error
                                             : root.t(root.current_page === 6 || root.current_page === 7
                                                      ? "changes_saved_at_once" : "changes_applied_on_ok")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 12
                color: root.save_error !== "" ? "#f2705f" : root.pal.foreground
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            DialogButton {
                id: cancel_button
                objectName: "cancel"
                x: ok_button.x - 8 - width
                height: footer.height
                globals: root.globals
                text: root.t("cancel")
                onClicked: root.cancel()
            }
            DialogButton {
                id: ok_button
                objectName: "ok"
                x: footer.width - width
                height: footer.height
                globals: root.globals
                primary: true
                text: root.t("ok")
                onClicked: root.accept()
            }
        }
    }

    Component { id: general_icon; SlidersIcon {} }
    Component { id: downloads_icon; DownloadToIcon {} }
    Component { id: speed_icon; GaugeIcon {} }
    Component { id: queue_icon; QueueBarsIcon {} }
    Component { id: connection_icon; ConnectorIcon {} }
    Component { id: proxy_icon; StackIcon {} }
    Component { id: web_icon; MonitorIcon {} }
    Component { id: plugins_icon; PuzzleIcon {} }
    Component { id: labels_icon; FunnelIcon {} }
    Component { id: database_icon; PadlockIcon {} }
}
