// The Add torrent window: the save folder with its browse button, the start
// and queue boxes, the stop condition and the label for the whole batch; then
// the entry shown (its name, size and the free space, All and None) over its
// file tree (the shared FileTreeList), with the batch's torrents in a pane at
// the left when there are several, a splitter between them; Cancel and Add at
// the bottom. It lays out, binds and raises its signals; the controller fills
// every list and answers them. 640 × 540 px preferred, never taller than the
// screen's limit; extra height goes to the file tree and the pane.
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
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }

    property alias save_path: save_input.text
    property alias start_after_add: start_check.checked
    property alias top_of_queue: top_check.checked
    property var stop_condition_choices: []
    property alias stop_condition_index: stop_choice.currentIndex
    property var label_choices: []
    property alias label_index: label_choice.currentIndex
    // One record per entry of the batch: {name, size}.
    property var queue: []
    property int current_entry: 0
    // The file row chosen from the keyboard or by a press; the dialog's own, -1 for none.
    property int file_row: -1
    property string entry_name
    property string entry_size
    property string free_space
    property var files: null
    property string files_message
    property real queue_width: 200
    property real queue_drag_start_width: 0
    property real queue_drag_start_x: 0

    signal accepted()
    signal browse_clicked()
    signal cancelled()
    signal toggle_folder_included(string path, bool included)
    signal queue_width_committed(real width)
    signal save_path_changed(string text)
    signal entry_selected(int index)
    signal toggle_file_included(int index)
    signal toggle_folder_collapsed(string path)

    readonly property bool several: queue.length > 1
    onCurrent_entryChanged: file_row = tree.body.activeFocus ? 0 : -1
    readonly property real limit: isNaN(globals.screen_limit.max_height) ? 100000 : globals.screen_limit.max_height
    readonly property real rows_height: save_row.height + options_row.height + stop_row.height + button_row.height
                                        + grid.height + 8 + 26 + 50 + 2 + 4 * 10 + 24

    title: t("add_torrent_s")
    color: pal.background
    width: 640
    height: Math.min(540, limit)
    minimumWidth: Math.max(480, several ? queue_width + 21 + 10 + 300 : 0)
    minimumHeight: Math.min(rows_height, limit)
    maximumHeight: limit

    // Every change of the save folder, typed or set, once it has settled.
    onSave_pathChanged: save_timer.restart()
    Timer {
        id: save_timer
        interval: 0
        onTriggered: root.save_path_changed(root.save_path)
    }

    component BoldLabel: Text {
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: 700
        color: root.pal.foreground
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component PlainLabel: Text {
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        font.pixelSize: 13
        color: root.pal.foreground
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // Escape is Cancel; Return and Enter are Add, also from the save folder's
    // field, unless a focused button or the file tree (a folder opens) takes them.
    FocusScope {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        focus: true
        // Mirrored, rows narrower than the dialog begin at its right edge and the buttons sit at its left.
        Mirror.children: LayoutMirroring.enabled
        Keys.onEscapePressed: event => {
            root.cancelled()
            event.accepted = true
        }
        Keys.onReturnPressed: event => {
            root.accepted()
            event.accepted = true
        }
        Keys.onEnterPressed: event => {
            root.accepted()
            event.accepted = true
        }

        Item {
            id: save_row
            width: parent.width
            height: 32
            Mirror.children: LayoutMirroring.enabled
            BoldLabel {
                id: save_label
                width: 90
                height: parent.height
                text: root.t("save_to")
            }
            DialogTextField {
                id: save_input
                objectName: "save_input"
                globals: root.globals
                x: 98
                width: parent.width - x - 8 - browse_button.width
                height: parent.height
                placeholderText: root.t("server_default")
            }
            DialogButton {
                id: browse_button
                objectName: "browse_button"
                globals: root.globals
                x: parent.width - width
                height: parent.height
                text: root.t("browse")
                onClicked: root.browse_clicked()
            }
        }
        Row {
            id: options_row
            y: save_row.y + save_row.height + 10
            height: Math.max(start_check.implicitHeight, 18)
            spacing: 16
            DialogCheckBox {
                id: start_check
                objectName: "start_check"
                globals: root.globals
                text: root.t("start_torrent")
                checked: true
            }
            DialogCheckBox {
                id: top_check
                objectName: "top_check"
                globals: root.globals
                text: root.t("add_to_top_of_queue")
            }
        }
        Item {
            id: stop_row
            y: options_row.y + options_row.height + 10
            width: parent.width
            height: 32
            Mirror.children: LayoutMirroring.enabled
            PlainLabel {
                id: stop_label
                height: parent.height
                text: root.t("stop_condition")
            }
            DialogChoice {
                id: stop_choice
                objectName: "stop_choice"
                globals: root.globals
                x: stop_label.width + 8
                width: 220
                height: parent.height
                enabled: root.start_after_add
                opacity: enabled ? 1 : 0.45
                model: root.stop_condition_choices
            }
            PlainLabel {
                id: label_label
                x: stop_choice.x + stop_choice.width + 16
                height: parent.height
                text: root.t("label")
            }
            DialogChoice {
                id: label_choice
                objectName: "label_choice"
                globals: root.globals
                x: label_label.x + label_label.width + 8
                width: Math.max(100, Math.min(220, parent.width - x))
                height: parent.height
                model: root.label_choices
            }
        }

        Item {
            id: main_row
            y: stop_row.y + stop_row.height + 10
            width: parent.width
            height: button_row.y - 10 - y
            // The torrents pane where a line starts.
            Mirror.children: LayoutMirroring.enabled

            Loader {
                id: pane_loader
                active: root.several
                width: root.queue_width
                height: parent.height
                sourceComponent: Rectangle {
                    objectName: "torrents_pane"
                    color: "transparent"
                    radius: 4
                    // The list's focus frame: Up and Down then choose the torrent shown.
                    border.width: queue_list.activeFocus ? 2 : 1
                    border.color: queue_list.activeFocus ? root.pal.accent : root.pal.border
                    Rectangle {
                        id: pane_header
                        x: 1
                        y: 1
                        width: parent.width - 2
                        height: 26
                        color: root.pal.control
                        Mirror.children: LayoutMirroring.enabled
                        Text {
                            horizontalAlignment: Text.AlignLeft
                            x: 8
                            width: parent.width - 10
                            height: 26
                            text: root.t("torrents") + " (" + root.queue.length + ")"
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            font.weight: 700
                            color: root.pal.foreground
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                    ListView {
                        id: queue_list
                        objectName: "queue_list"
                        x: 1
                        y: 27
                        width: Math.max(parent.width - 2, 50)
                        height: parent.height - 28
                        clip: true
                        boundsBehavior: Flickable.StopAtBounds
                        model: root.queue
                        activeFocusOnTab: true
                        keyNavigationEnabled: false
                        Keys.onPressed: event => {
                            const last = root.queue.length - 1
                            let next = -1
                            if (event.key === Qt.Key_Up) {
                                next = Math.max(root.current_entry - 1, 0)
                            } else if (event.key === Qt.Key_Down) {
                                next = Math.min(root.current_entry + 1, last)
                            } else if (event.key === Qt.Key_Home) {
                                next = 0
                            } else if (event.key === Qt.Key_End) {
                                next = last
                            } else {
                                return
                            }
                            event.accepted = true
                            if (next !== root.current_entry) {
                                root.entry_selected(next)
                            }
                            queue_list.positionViewAtIndex(next, ListView.Contain)
                        }
                        Accessible.role: Accessible.List
                        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                        delegate: Rectangle {
                            id: queue_row
                            required property int index
                            required property var modelData
                            readonly property bool selected: index === root.current_entry
                            width: queue_list.width
                            height: 38
                            color: selected ? root.pal.accent : (index % 2 === 1 ? root.pal.control : "transparent")
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: root.entry_selected(queue_row.index)
                            }
                            Column {
                                x: 8
                                y: 4
                                width: parent.width - 16
                                Text {
                                    horizontalAlignment: Text.AlignLeft
                                    width: parent.width
                                    height: 17
                                    text: queue_row.modelData.name
                                    textFormat: Text.PlainText
                                    font.pixelSize: 12
                                    color: queue_row.selected ? root.pal.accent_foreground : root.pal.foreground
                                    elide: Text.ElideRight
                                    verticalAlignment: Text.AlignVCenter
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                }
                                Text {
                                    horizontalAlignment: Text.AlignLeft
                                    width: parent.width
                                    height: 13
                                    text: queue_row.modelData.size
                                    textFormat: Text.PlainText
                                    font.pixelSize: 11
                                    color: queue_row.selected ? root.pal.accent_foreground : "#888888"
                                    clip: true
                                    verticalAlignment: Text.AlignVCenter
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                }
                            }
                        }
                    }
                }
            }
            // The splitter: the pane follows the pointer, the width is reported on release.
            SplitterHandle {
                id: splitter
                objectName: "queue_splitter"
                visible: root.several
                globals: root.globals
                x: root.queue_width + 10 - 5
                width: 11
                height: parent.height
                onDrag_started: x => {
                    root.queue_drag_start_width = root.queue_width
                    root.queue_drag_start_x = x
                }
                onDragged: x => {
                    // A mirrored pane widens as the splitter moves left.
                    const moved = main_row.Mirror.children ? root.queue_drag_start_x - x : x - root.queue_drag_start_x
                    const wanted = Math.max(120, root.queue_drag_start_width + moved)
                    // No wider than the window leaves the file side its 300 px:
                    // a wider pane would raise the minimum width over the window's.
                    root.queue_width = Math.min(wanted, Math.max(root.width - 21 - 10 - 300, 120))
                }
                onDrag_ended: root.queue_width_committed(root.queue_width)
            }

            Item {
                id: main_column
                x: root.several ? root.queue_width + 10 + 11 + 10 - 10 : 0
                width: parent.width - x
                height: parent.height

                Grid {
                    id: grid
                    width: parent.width
                    columns: 2
                    columnSpacing: 8
                    rowSpacing: 8
                    BoldLabel { width: 90; height: 20; text: root.t("name") }
                    PlainLabel {
                        objectName: "entry_name"
                        width: grid.width - 98
                        height: 20
                        text: root.entry_name
                    }
                    BoldLabel { width: 90; height: 20; text: root.t("size") }
                    // The free space goes under the size where a wide torrents
                    // pane leaves no room beside it, rather than being cut.
                    Flow {
                        objectName: "size_row"
                        width: grid.width - 98
                        PlainLabel {
                            id: size_text
                            objectName: "entry_size"
                            width: implicitWidth + 12
                            height: 20
                            elide: Text.ElideNone
                            text: root.entry_size
                        }
                        PlainLabel {
                            objectName: "free_space"
                            width: Math.min(implicitWidth, parent.width)
                            height: 20
                            color: "#888888"
                            text: root.free_space
                        }
                    }
                    BoldLabel { width: 90; height: 32; text: root.t("include") }
                    Row {
                        height: 32
                        spacing: 8
                        DialogButton {
                            objectName: "all_button"
                            globals: root.globals
                            height: parent.height
                            enabled: tree.list.count > 0
                            text: root.t("all")
                            onClicked: root.toggle_folder_included("", true)
                        }
                        DialogButton {
                            objectName: "none_button"
                            globals: root.globals
                            height: parent.height
                            enabled: tree.list.count > 0
                            text: root.t("none")
                            onClicked: root.toggle_folder_included("", false)
                        }
                    }
                }
                Rectangle {
                    id: file_frame
                    y: grid.height + 8
                    width: parent.width
                    height: parent.height - y
                    color: "transparent"
                    radius: 4
                    // The list's focus frame: its keys then choose and include files.
                    border.width: tree.body.activeFocus ? 2 : 1
                    border.color: tree.body.activeFocus ? root.pal.accent : root.pal.border

                    FileTreeList {
                        id: tree
                        objectName: "file_tree"
                        x: 1
                        y: 1
                        width: parent.width - 2
                        height: parent.height - 2
                        globals: root.globals
                        columns: root.globals.file_columns
                        model: root.files
                        show_details: false
                        current_row: root.file_row
                        onCurrent_row_chosen: row => root.file_row = row
                        // Reached by Tab, with its first row chosen so that Space includes or leaves it out.
                        Binding {
                            target: tree.body
                            property: "activeFocusOnTab"
                            value: tree.list.count > 0
                        }
                        Connections {
                            target: tree.body
                            function onActiveFocusChanged() {
                                if (tree.body.activeFocus && root.file_row < 0) {
                                    root.file_row = 0
                                }
                            }
                        }
                        // The name column takes what the size column leaves.
                        onWidthChanged: root.globals.file_columns.set_width(0, Math.max(120, width - 100 - 16))
                        onFolder_toggled: path => root.toggle_folder_collapsed(path)
                        onInclude_toggled: (file_index, path) => {
                            if (file_index < 0) {
                                root.toggle_folder_included(path, !root.files.folder_included(path))
                            } else {
                                root.toggle_file_included(file_index)
                            }
                        }
                    }
                    // A magnet link's missing details, over the empty list.
                    Text {
                        objectName: "files_message"
                        visible: root.files_message !== ""
                        x: 16
                        y: 26
                        width: parent.width - 32
                        height: parent.height - 26
                        text: root.files_message
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        font.pixelSize: 13
                        color: root.pal.foreground
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }

        Row {
            id: button_row
            x: parent.width - width
            y: parent.height - height
            height: 32
            spacing: 8
            DialogButton {
                objectName: "cancel_button"
                globals: root.globals
                height: parent.height
                text: root.t("cancel")
                onClicked: root.cancelled()
            }
            DialogButton {
                objectName: "add_button"
                globals: root.globals
                height: parent.height
                primary: true
                text: root.several ? root.t("add") + " (" + root.queue.length + ")" : root.t("add")
                onClicked: root.accepted()
            }
        }
    }
}
