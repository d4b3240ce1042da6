// The import dialog: confirms an import of every torrent from another client,
// with "remove the torrents already here first" (its warning shown while it is
// ticked) and, for the predecessor client only, "also copy its settings".
// Cancel and Import stand at the right edge; Escape is Cancel. The controller
// fills the texts and closes the window; the window only reports the answer.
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

    property string question
    property bool offer_settings: true
    property string settings_label
    property bool copy_settings: false
    property string purge_warning
    property bool purge: false

    signal confirmed(bool purge, bool copy_settings)
    signal cancelled()

    readonly property real content_height: column.implicitHeight + 32
    readonly property real fitted_height: Math.min(content_height, globals.screen_limit.max_height)

    color: pal.background
    width: 520
    minimumWidth: 520
    maximumWidth: 520
    height: fitted_height
    minimumHeight: fitted_height
    maximumHeight: fitted_height

    // The key handler: Escape from anywhere in the window is Cancel.
    FocusScope {
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: root.cancelled()

        Flickable {
            id: view
            anchors.fill: parent
            contentWidth: Math.max(width, buttons.implicitWidth + 32)
            contentHeight: Math.max(height, root.content_height)
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            interactive: contentHeight > height || contentWidth > width
            ScrollBar.vertical: ScrollBar {
                policy: root.content_height > root.globals.screen_limit.max_height ? ScrollBar.AsNeeded
                                                                                   : ScrollBar.AlwaysOff
            }
            ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

            Column {
                id: column
                x: 16
                y: 16
                width: view.contentWidth - 32
                spacing: 12

                Text {
                    objectName: "question"
                    width: column.width
                    text: root.question
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 13
                    font.weight: 700
                    color: root.pal.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                DialogCheckBox {
                    objectName: "purge_box"
                    globals: root.globals
                    checked: root.purge
                    text: root.t("wren_import_purge")
                    onToggled: checked => root.purge = checked
                }
                Loader {
                    active: root.offer_settings
                    visible: active
                    sourceComponent: DialogCheckBox {
                        objectName: "settings_box"
                        globals: root.globals
                        checked: root.copy_settings
                        text: root.settings_label
                        onToggled: checked => root.copy_settings = checked
                    }
                }
                Loader {
                    active: root.purge && root.purge_warning !== ""
                    visible: active
                    width: column.width
                    sourceComponent: Text {
                        objectName: "purge_warning"
                        width: column.width
                        text: root.purge_warning
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        font.pixelSize: 12
                        color: "#c08040"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Text {
                    objectName: "note"
                    width: column.width
                    text: root.t("wren_import_skips")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 12
                    color: "#888888"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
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
                            objectName: "import"
                            globals: root.globals
                            primary: true
                            text: root.t("wren_import_go")
                            onClicked: root.confirmed(root.purge, root.offer_settings && root.copy_settings)
                        }
                    }
                }
            }
        }
    }
}
