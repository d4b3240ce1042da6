// The rename window: the torrent's name in a line edit, "rename the folder too"
// (usable only for a torrent with a folder of its own), and Cancel and OK at the
// right edge; Enter in the line edit is OK, Escape is Cancel. The line edit has
// the focus, its name selected, when the window opens. A refused name is said
// under the check box. The controller fills the name, reads it back on
// `confirmed` and closes the window; the window never closes itself.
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

    property string name
    property bool has_own_folder: false
    property bool rename_folder: false

    signal confirmed()
    signal cancelled()

    readonly property real content_height: column.implicitHeight + 24
    readonly property real content_min_width: Math.max(160, folder_box.implicitWidth, buttons.implicitWidth) + 24

    // The controller fills the name before it shows the window.
    onVisibleChanged: if (visible) field.selectAll()

    title: t("rename_torrent")
    color: pal.background
    width: Math.max(480, content_min_width)
    minimumWidth: content_min_width
    height: content_height
    minimumHeight: content_height
    maximumHeight: content_height

    // Escape from anywhere in the window is Cancel.
    FocusScope {
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: event => {
            root.cancelled()
            event.accepted = true
        }

        Column {
            id: column
            x: 12
            y: 12
            width: Math.max(root.width, root.content_min_width) - 24
            spacing: 10

            TextField {
                id: field
                objectName: "name_field"
                // Typing goes to the name at once, and replaces it.
                focus: true
                width: column.width
                height: Math.max(32, implicitHeight)
                text: root.name
                font.pixelSize: 13
                selectByMouse: true
                // The standard field in the window's scheme.
                palette.base: root.pal.background
                palette.text: root.pal.foreground
                palette.highlight: root.pal.selection
                palette.highlightedText: "#ffffff"
                palette.mid: root.pal.border
                onTextEdited: root.name = text
                onAccepted: root.confirmed()
                Accessible.name: root.t("rename_torrent")
            }
            DialogCheckBox {
                id: folder_box
                objectName: "rename_folder"
                globals: root.globals
                enabled: root.has_own_folder
                opacity: enabled ? 1 : 0.5
                checked: root.rename_folder
                text: root.t("rename_folder_too")
                onToggled: checked => root.rename_folder = checked
            }
            Item {
                width: column.width
                height: buttons.implicitHeight
                Row {
                    id: buttons
                    anchors.right: parent.right
                    spacing: 8
                    DialogButton {
                        objectName: "cancel"
                        globals: root.globals
                        text: root.t("cancel")
                        onClicked: root.cancelled()
                    }
                    DialogButton {
                        objectName: "ok"
                        globals: root.globals
                        primary: true
                        text: root.t("ok")
                        onClicked: root.confirmed()
                    }
                }
            }
        }
    }
}
