// One row of the torrent list: sixteen columns of the controller's ready texts
// at the live column widths, a progress bar, the selection or stripe behind.
// Cells outside the part of the row the view shows (`shown_left` to
// `shown_right`, in the columns' coordinates: from the left as written) are not made visible: they would be
// clipped anyway, and laying out and painting them cost a third of each frame.
// A press reports itself: the right button asks for the context menu, any
// other selects. A status its column cuts is readable in full in the row's
// tooltip. The row keeps no state.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: row
    required property SharedGlobals globals
    required property int index
    required property string added_on
    required property string availability
    required property string completed_on
    required property string down_speed
    required property string eta
    required property string label
    required property string name
    required property string peers
    required property string queue_position
    required property string ratio
    required property string remaining
    required property string seeds
    required property string size
    required property string status
    required property string up_speed
    required property real progress
    required property bool selected
    signal pressed_row(int index, int button, bool control, bool shift, real window_x, real window_y)

    readonly property ColumnSet columns: globals.torrent_columns
    readonly property var widths: columns.widths
    readonly property var offsets: columns.offsets
    readonly property color text_color: globals.palette.foreground

    height: 26
    // The cells from the line's start, each under its column's title.
    Mirror.children: LayoutMirroring.enabled
    // Every row is opaque, the plain ones in the window's own background: the
    // software renderer then stops gathering the dirty areas of the texts above
    // at each row, instead of carrying hundreds of them down the whole list.
    color: selected ? globals.palette.selection : (index % 2 === 1 ? globals.palette.control : globals.palette.background)

    property real shown_left: 0
    property real shown_right: Infinity

    function cell_x(i) { return i < offsets.length ? offsets[i] : 0 }
    function cell_w(i) { return i < widths.length ? widths[i] : 0 }
    function cell_shown(i) { return cell_x(i) < shown_right && cell_x(i) + cell_w(i) > shown_left }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        onPressed: mouse => {
            const at = mapToItem(null, mouse.x, mouse.y)
            row.pressed_row(row.index, mouse.button, (mouse.modifiers & Qt.ControlModifier) !== 0,
                            (mouse.modifiers & Qt.ShiftModifier) !== 0, at.x, at.y)
        }
    }
    ListCell {
        visible: row.cell_shown(0)
        x: row.cell_x(0); width: row.cell_w(0); height: 26; globals: row.globals; font_size: 13
        text: row.name; color: row.selected ? row.globals.palette.selection_foreground : row.text_color
    }
    ListCell { visible: row.cell_shown(1); x: row.cell_x(1); width: row.cell_w(1); height: 26; globals: row.globals; font_size: 13; text: row.queue_position; alignment: Text.AlignRight }
    ListCell { visible: row.cell_shown(2); x: row.cell_x(2); width: row.cell_w(2); height: 26; globals: row.globals; font_size: 13; text: row.size; alignment: Text.AlignRight }
    ListCell { visible: row.cell_shown(3); x: row.cell_x(3); width: row.cell_w(3); height: 26; globals: row.globals; font_size: 13; text: row.remaining; alignment: Text.AlignRight }
    ListCell { id: status_cell; visible: row.cell_shown(4); x: row.cell_x(4); width: row.cell_w(4); height: 26; globals: row.globals; font_size: 13; text: row.status }
    Item {
        visible: row.cell_shown(5)
        x: row.cell_x(5)
        width: row.cell_w(5)
        height: 26
        Rectangle {
            objectName: "progress_track"
            x: 4
            y: 6
            width: Math.max(0, parent.width - 8)
            height: 14
            radius: 3
            // The track shows on the dark background and on the selection too.
            color: row.selected || row.globals.palette.dark ? "#40ffffff" : "#22000000"
            visible: parent.width >= 8
            // Filled from the line's start.
            Mirror.children: LayoutMirroring.enabled
            Rectangle {
                width: Math.max(0, Math.min(1, row.progress)) * parent.width
                height: 14
                radius: 3
                color: "#2f6fb5"
            }
            Text {
                anchors.fill: parent
                text: row.progress >= 1 ? "100 %"
                                        : (Math.floor(isNaN(row.progress) ? 0 : Math.min(row.progress * 1000, 2147483647)) / 10) + " %"
                font.pixelSize: 11
                color: row.text_color
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
    ListCell { visible: row.cell_shown(6); x: row.cell_x(6); width: row.cell_w(6); height: 26; globals: row.globals; font_size: 13; text: row.eta; alignment: Text.AlignRight }
    ListCell { visible: row.cell_shown(7); x: row.cell_x(7); width: row.cell_w(7); height: 26; globals: row.globals; font_size: 13; text: row.down_speed; alignment: Text.AlignRight }
    ListCell { visible: row.cell_shown(8); x: row.cell_x(8); width: row.cell_w(8); height: 26; globals: row.globals; font_size: 13; text: row.up_speed; alignment: Text.AlignRight }
    ListCell { visible: row.cell_shown(9); x: row.cell_x(9); width: row.cell_w(9); height: 26; globals: row.globals; font_size: 13; text: row.availability; alignment: Text.AlignRight }
    ListCell { visible: row.cell_shown(10); x: row.cell_x(10); width: row.cell_w(10); height: 26; globals: row.globals; font_size: 13; text: row.ratio; alignment: Text.AlignRight }
    ListCell { visible: row.cell_shown(11); x: row.cell_x(11); width: row.cell_w(11); height: 26; globals: row.globals; font_size: 13; text: row.seeds; alignment: Text.AlignRight }
    ListCell { visible: row.cell_shown(12); x: row.cell_x(12); width: row.cell_w(12); height: 26; globals: row.globals; font_size: 13; text: row.peers; alignment: Text.AlignRight }
    ListCell { visible: row.cell_shown(13); x: row.cell_x(13); width: row.cell_w(13); height: 26; globals: row.globals; font_size: 13; text: row.added_on }
    ListCell { visible: row.cell_shown(14); x: row.cell_x(14); width: row.cell_w(14); height: 26; globals: row.globals; font_size: 13; text: row.completed_on }
    ListCell { visible: row.cell_shown(15); x: row.cell_x(15); width: row.cell_w(15); height: 26; globals: row.globals; font_size: 13; text: row.label }

    // Only rows whose status is cut carry a tooltip, so that scrolling makes none
    // for the others.
    readonly property bool status_cut: status_cell.visible && status_cell.truncated
    readonly property bool tooltip_shown: status_tip.item ? status_tip.item.shown : false
    Loader {
        id: status_tip
        anchors.fill: parent
        active: row.status_cut && row.status !== ""
        sourceComponent: HoverTooltip {
            globals: row.globals
            text: row.status
            wide: true
        }
    }
}
