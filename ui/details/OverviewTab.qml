// The Overview page: the pieces bar (what the torrent has, and over it what it
// is downloading now) and the torrent's values in two columns with a divider
// the user drags; a click on a value copies it. It reports the bar's width so
// that the controller draws the bar's images to fit. Everything shown is the
// panel's; the column split is the main window's (`host`), stored when a drag ends.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Item {
    id: tab
    objectName: "overview_tab"
    required property SharedGlobals globals
    required property var panel
    property var host: null
    readonly property WindowPalette pal: globals.palette
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }

    // The left column: the main window's split, narrowed while the page is too
    // narrow for it to leave the right column 220 px (a split fitted in a wide
    // window would else push the right column out of a narrow one).
    readonly property real stored_split: host ? host.details_split : 420
    readonly property real split: Math.max(200, Math.min(stored_split, width - 20 - 11 - 220))
    readonly property bool two_hashes: panel.overview_second_hash !== ""
    // Where the right column's widest line (a v2 hash, say) cannot show whole
    // beside the narrowest left column, the right column goes under the left
    // one and each line has the page's whole width.
    readonly property real right_needed: Math.max(hash_row.needed_width, second_hash_row.item
                                                  ? second_hash_row.item.needed_width : 0,
                                                  status_row.needed_width, uploaded_row.needed_width,
                                                  peers_row.needed_width, completed_row.needed_width)
    readonly property bool stacked: width - 20 < 200 + 11 + right_needed
    readonly property real left_width: stacked ? grid.width : split
    // Each line is as high as its tallest row: 26 px, more where a label too
    // long for its 110 px (in some languages) wraps. Side by side a line holds
    // a left and a right row; stacked, each row is a line of its own.
    function line(left, right) { return stacked ? left.needed_height : Math.max(left.needed_height, right.needed_height) }
    readonly property real hashes_height: hash_row.needed_height
                                          + (second_hash_row.item ? second_hash_row.item.needed_height : 0)
    readonly property real line_0: stacked ? name_row.needed_height : Math.max(name_row.needed_height, hashes_height)
    readonly property real line_1: line(save_row, status_row)
    readonly property real line_2: line(downloaded_row, uploaded_row)
    readonly property real line_3: line(ratio_row, peers_row)
    readonly property real line_4: line(added_row, completed_row)
    readonly property real left_height: line_0 + line_1 + line_2 + line_3 + line_4
    // The right column's first line, and its lines under the hashes.
    readonly property real right_top: stacked ? left_height : 0
    readonly property real right_rest_top: stacked ? right_top + hashes_height : line_0
    readonly property real right_1: stacked ? status_row.needed_height : line_1
    readonly property real right_2: stacked ? uploaded_row.needed_height : line_2
    readonly property real right_3: stacked ? peers_row.needed_height : line_3
    readonly property real right_4: stacked ? completed_row.needed_height : line_4
    // Narrower than the left column, the divider and a right column that shows
    // its label and some of its value, the page scrolls sideways.
    readonly property real min_content_width: stacked ? 200 + 20 : split + 11 + grid.label_width + 8 + 80 + 20
    readonly property real bar_width: view.contentWidth - 20
    onBar_widthChanged: panel.overview_bar_width = bar_width
    Component.onCompleted: panel.overview_bar_width = bar_width

    // The divider's drag, in window coordinates.
    property real drag_start_split: 0
    property real drag_press_x: 0

    Flickable {
        id: view
        anchors.fill: parent
        clip: true
        contentWidth: Math.max(width, tab.min_content_width)
        contentHeight: Math.max(height, content.height + 20)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: content
            x: 10
            y: 10
            width: view.contentWidth - 20
            spacing: 8

            Text {
                horizontalAlignment: Text.AlignLeft
                width: parent.width
                text: tab.t("pieces")
                font.pixelSize: 13
                font.weight: Font.Bold
                color: tab.pal.foreground
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Rectangle {
                objectName: "pieces_bar"
                width: parent.width
                height: 18
                radius: 3
                // The empty track: a dark one vanished on the dark theme's background.
                color: tab.pal.dark ? "#40ffffff" : "#22000000"
                clip: true
                ImageView {
                    objectName: "pieces_have"
                    anchors.fill: parent
                    image: tab.panel.overview_pieces_image
                    tint: "#2f6fb5"
                    Accessible.role: Accessible.Graphic
                }
                ImageView {
                    objectName: "pieces_downloading"
                    anchors.fill: parent
                    image: tab.panel.overview_pieces_overlay
                    tint: "#d9883a"
                    Accessible.role: Accessible.Graphic
                }
            }
            Item {
                id: grid
                width: parent.width
                // The first column at the line's start.
                Mirror.children: LayoutMirroring.enabled
                height: tab.stacked ? tab.right_rest_top + tab.right_1 + tab.right_2 + tab.right_3 + tab.right_4
                                    : tab.left_height
                readonly property real right_x: tab.stacked ? 0 : tab.split + 11
                // One label column for every row, wide enough for the language's
                // longest label on one line (never narrower than 110, never
                // more than 200, where a label wraps between its words). The
                // controller fits the split to the same column
                // (overview_label_column): a row left out here is cut there.
                readonly property real label_width: Math.min(200, Math.max(110, name_row.natural_label_width, hash_row.natural_label_width, second_hash_row.item ? second_hash_row.item.natural_label_width : 0, save_row.natural_label_width, status_row.natural_label_width, downloaded_row.natural_label_width, uploaded_row.natural_label_width, ratio_row.natural_label_width, peers_row.natural_label_width, added_row.natural_label_width, completed_row.natural_label_width))
                readonly property real right_width: Math.max(0, width - right_x)

                LabelValueRow {
                    id: name_row
                    label_width: grid.label_width
                    width: tab.left_width; height: tab.line_0; globals: tab.globals
                    label: tab.t("name"); value: tab.panel.overview_name
                }
                LabelValueRow {
                    id: hash_row
                    label_width: grid.label_width
                    x: grid.right_x; y: tab.right_top; width: grid.right_width; height: needed_height
                    globals: tab.globals
                    label: tab.panel.overview_hash_label; value: tab.panel.overview_hash
                }
                Loader {
                    id: second_hash_row
                    x: grid.right_x
                    y: tab.right_top + hash_row.height
                    width: grid.right_width
                    height: item ? item.needed_height : 26
                    active: tab.two_hashes
                    sourceComponent: LabelValueRow {
                        label_width: grid.label_width
                        globals: tab.globals
                        label: tab.panel.overview_second_hash_label
                        value: tab.panel.overview_second_hash
                    }
                }
                LabelValueRow {
                    id: save_row
                    label_width: grid.label_width
                    y: tab.line_0; width: tab.left_width; height: tab.line_1; globals: tab.globals
                    label: tab.t("save_path"); value: tab.panel.overview_save_path
                }
                LabelValueRow {
                    id: status_row
                    label_width: grid.label_width
                    x: grid.right_x; y: tab.right_rest_top; width: grid.right_width; height: tab.right_1
                    globals: tab.globals
                    label: tab.t("status"); value: tab.panel.overview_status
                }
                LabelValueRow {
                    id: downloaded_row
                    label_width: grid.label_width
                    y: tab.line_0 + tab.line_1; width: tab.left_width; height: tab.line_2; globals: tab.globals
                    label: tab.t("downloaded"); value: tab.panel.overview_downloaded
                }
                LabelValueRow {
                    id: uploaded_row
                    label_width: grid.label_width
                    x: grid.right_x; y: tab.right_rest_top + tab.right_1; width: grid.right_width; height: tab.right_2
                    globals: tab.globals
                    label: tab.t("uploaded"); value: tab.panel.overview_uploaded
                }
                LabelValueRow {
                    id: ratio_row
                    label_width: grid.label_width
                    y: tab.line_0 + tab.line_1 + tab.line_2; width: tab.left_width; height: tab.line_3
                    globals: tab.globals
                    label: tab.t("ratio"); value: tab.panel.overview_ratio
                }
                LabelValueRow {
                    id: peers_row
                    label_width: grid.label_width
                    x: grid.right_x; y: tab.right_rest_top + tab.right_1 + tab.right_2; width: grid.right_width
                    height: tab.right_3
                    globals: tab.globals
                    label: tab.t("peers"); value: tab.panel.overview_peers
                }
                LabelValueRow {
                    id: added_row
                    label_width: grid.label_width
                    y: tab.line_0 + tab.line_1 + tab.line_2 + tab.line_3; width: tab.left_width; height: tab.line_4
                    globals: tab.globals
                    label: tab.t("added_on"); value: tab.panel.overview_added_on
                }
                LabelValueRow {
                    id: completed_row
                    label_width: grid.label_width
                    x: grid.right_x; y: tab.right_rest_top + tab.right_1 + tab.right_2 + tab.right_3
                    width: grid.right_width; height: tab.right_4
                    globals: tab.globals
                    label: tab.t("completed_on"); value: tab.panel.overview_completed_on
                }
                SplitterHandle {
                    objectName: "overview_divider"
                    visible: !tab.stacked
                    x: tab.split
                    height: grid.height
                    globals: tab.globals
                    onDrag_started: x => {
                        tab.drag_start_split = tab.split
                        tab.drag_press_x = x
                    }
                    onDragged: x => {
                        // A mirrored first column widens as the divider moves left.
                        const moved = grid.Mirror.children ? tab.drag_press_x - x : x - tab.drag_press_x
                        const wanted = Math.max(tab.drag_start_split + moved, 200)
                        tab.host.details_split = Math.min(wanted, Math.max(220, tab.panel.width - 320))
                    }
                    onDrag_ended: tab.host.details_layout_changed(tab.host.details_height, tab.host.details_split)
                    onFit_requested: tab.panel.overview_fit_requested()
                }
            }
        }
    }
}
