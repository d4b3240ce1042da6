// The Create torrent window: the file or folder to share, the trackers and web
// seeds, a comment, the piece size, the torrent version, the private and
// add-and-seed boxes, and at the bottom a status line, the hashing's progress,
// Cancel and Create. It holds the user's choices in its root properties and
// reports its four buttons; the controller fills the choice lists, answers the
// buttons and writes the creation's state back. 600 px wide and exactly as tall
// as its content, up to the screen's limit, past which the form scrolls.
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

    property alias source_path: source_input.text
    property alias trackers_text: trackers_input.text
    property alias web_seeds_text: web_seeds_input.text
    property alias comment_text: comment_input.text
    property var piece_size_choices: []
    property alias piece_size_index: piece_size_choice.currentIndex
    property var torrent_version_choices: []
    property alias torrent_version_index: version_choice.currentIndex
    property alias private_torrent: private_check.checked
    property alias add_to_session: seed_check.checked
    property bool busy: false
    property string status_text
    // How far the running creation has hashed, 0 to 1.
    property real progress: 0

    signal choose_file_clicked()
    signal choose_folder_clicked()
    signal create_clicked()
    signal cancel_clicked()

    // The form's and the button row's own heights, the window's padding and spacing.
    readonly property real content_height: form.implicitHeight + button_row.height + 34
    readonly property real fitted_height: isNaN(globals.screen_limit.max_height)
                                          ? content_height : Math.min(content_height, globals.screen_limit.max_height)

    title: t("create_torrent")
    color: pal.background
    width: 600
    minimumWidth: 600
    maximumWidth: 600
    height: fitted_height
    minimumHeight: fitted_height
    maximumHeight: fitted_height

    component FormLabel: Text {
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: 700
        color: root.pal.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    FocusScope {
        id: keys
        anchors.fill: parent
        focus: true
        // Escape is the Cancel button, from wherever the focus is.
        Keys.onEscapePressed: event => {
            root.cancel_clicked()
            event.accepted = true
        }

        Flickable {
            id: form_scroll
            objectName: "form_scroll"
            x: 12
            y: 12
            width: parent.width - 24
            height: parent.height - 34 - button_row.height
            contentWidth: width
            contentHeight: form.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            interactive: contentHeight > height
            // Shown whenever part of the form is out of view, so that the user sees there is more.
            ScrollBar.vertical: ScrollBar {
                policy: form_scroll.contentHeight > form_scroll.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }

            Column {
                id: form
                // Narrower by the scroll bar while it shows, so that it covers no button.
                width: form_scroll.width - (form_scroll.contentHeight > form_scroll.height ? 14 : 0)
                spacing: 10

                FormLabel {
                    id: source_label
                    text: root.t("source")
                }
                Item {
                    id: source_row
                    width: form.width
                    height: Math.max(source_input.implicitHeight, choose_file_button.implicitHeight)
                    DialogTextField {
                        id: source_input
                        objectName: "source_input"
                        globals: root.globals
                        focus: true
                        width: parent.width - 16 - choose_file_button.width - choose_folder_button.width
                        height: parent.height
                        placeholderText: root.t("source_placeholder")
                    }
                    DialogButton {
                        id: choose_file_button
                        objectName: "choose_file_button"
                        globals: root.globals
                        x: source_input.width + 8
                        width: implicitWidth
                        height: parent.height
                        text: root.t("choose_file")
                        onClicked: root.choose_file_clicked()
                    }
                    DialogButton {
                        id: choose_folder_button
                        objectName: "choose_folder_button"
                        globals: root.globals
                        x: parent.width - width
                        width: implicitWidth
                        height: parent.height
                        text: root.t("choose_folder")
                        onClicked: root.choose_folder_clicked()
                    }
                }
                FormLabel {
                    id: trackers_label
                    text: root.t("trackers_input_per_line")
                }
                DialogTextArea {
                    id: trackers_input
                    objectName: "trackers_input"
                    globals: root.globals
                    width: form.width
                    height: 90
                }
                FormLabel {
                    id: web_seeds_label
                    text: root.t("web_seeds_input_per_line")
                }
                DialogTextArea {
                    id: web_seeds_input
                    objectName: "web_seeds_input"
                    globals: root.globals
                    width: form.width
                    height: 60
                }
                FormLabel {
                    id: comment_label
                    text: root.t("comment")
                }
                DialogTextField {
                    id: comment_input
                    objectName: "comment_input"
                    globals: root.globals
                    width: form.width
                }
                // The labels are as wide as their texts (at least 90 and 70) and
                // the version list as wide as "Hybrid (v1 and v2)" needs, so that
                // no label runs into a list and no choice is cut; a translation
                // too long for the row is cut at its end.
                Item {
                    id: options_row
                    width: form.width
                    height: Math.max(piece_size_choice.implicitHeight, version_choice.implicitHeight)
                    readonly property real labels_room: width - 30 - piece_size_choice.width - version_choice.width
                    FormLabel {
                        id: piece_size_label
                        width: Math.min(Math.max(90, implicitWidth), options_row.labels_room / 2)
                        height: parent.height
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        text: root.t("piece_size")
                    }
                    DialogChoice {
                        id: piece_size_choice
                        objectName: "piece_size_choice"
                        globals: root.globals
                        x: piece_size_label.width + 10
                        width: 150
                        height: parent.height
                        model: root.piece_size_choices
                        currentIndex: 0
                    }
                    FormLabel {
                        id: version_label
                        x: piece_size_choice.x + piece_size_choice.width + 10
                        width: Math.min(Math.max(70, implicitWidth), options_row.labels_room - piece_size_label.width)
                        height: parent.height
                        horizontalAlignment: Text.AlignRight
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        text: root.t("torrent_version")
                    }
                    DialogChoice {
                        id: version_choice
                        objectName: "version_choice"
                        globals: root.globals
                        x: version_label.x + version_label.width + 10
                        width: 190
                        height: parent.height
                        model: root.torrent_version_choices
                        currentIndex: 2
                    }
                }
                DialogCheckBox {
                    id: private_check
                    objectName: "private_check"
                    globals: root.globals
                    text: root.t("private")
                }
                DialogCheckBox {
                    id: seed_check
                    objectName: "seed_check"
                    globals: root.globals
                    text: root.t("add_to_session_and_seed")
                    checked: true
                }
            }
        }

        Item {
            id: button_row
            x: 12
            y: parent.height - 12 - height
            width: parent.width - 24
            height: Math.max(cancel_button.implicitHeight, create_button.implicitHeight)

            Text {
                id: status_label
                objectName: "status_label"
                width: Math.max(0, (progress_track.visible ? progress_track.x : cancel_button.x) - 8)
                height: parent.height
                text: root.status_text
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: "#888888"
                elide: Text.ElideRight
                maximumLineCount: 1
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            // The hashing's progress, while a creation runs.
            Rectangle {
                id: progress_track
                objectName: "progress_track"
                visible: root.busy
                x: cancel_button.x - 8 - width
                y: (parent.height - height) / 2
                width: 120
                height: 8
                radius: 4
                color: root.pal.control
                border.width: 1
                border.color: root.pal.border
                Accessible.role: Accessible.ProgressBar
                Accessible.name: root.t("progress")
                Rectangle {
                    x: 1
                    y: 1
                    width: Math.max(0, Math.min(1, root.progress)) * (parent.width - 2)
                    height: parent.height - 2
                    radius: 3
                    color: root.pal.accent
                }
            }
            DialogButton {
                id: cancel_button
                objectName: "cancel_button"
                globals: root.globals
                x: create_button.x - 8 - width
                height: parent.height
                text: root.t("cancel")
                onClicked: root.cancel_clicked()
            }
            DialogButton {
                id: create_button
                objectName: "create_button"
                globals: root.globals
                x: parent.width - width
                height: parent.height
                primary: true
                enabled: !root.busy && root.source_path !== ""
                text: root.busy ? root.t("creating") : root.t("create")
                onClicked: root.create_clicked()
            }
        }
    }
}
