// The confirmation window: a bold question, an optional message and grey note,
// a "do not ask again" box, and Cancel, an optional second way to confirm and
// the confirm button. The controller fills the texts, acts on `confirmed` or
// `cancelled` and closes the window; the window never closes itself.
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

    property string heading
    property string message
    property string note
    property string confirm_text
    property string alternative_text
    property string title_key: "remove_torrent"
    property bool dont_ask_again: false

    signal confirmed(bool alternative, bool dont_ask_again)
    signal cancelled()

    // The column's preferred height, from its rows' own heights (the spacer row is 0 high).
    readonly property real content_height: 32 + heading_text.implicitHeight
                                           + (message !== "" ? 12 + message_text.implicitHeight : 0)
                                           + (note !== "" ? 12 + note_text.implicitHeight : 0)
                                           + 12 + check.implicitHeight + 12 + 12 + buttons.implicitHeight
    readonly property real fitted_height: isNaN(globals.screen_limit.max_height)
                                          ? content_height : Math.min(content_height, globals.screen_limit.max_height)
    // Under the screen limit the message gives up its lines first, down to one.
    readonly property real message_shortfall: Math.max(0, content_height - fitted_height)

    title: t(title_key)
    color: pal.background
    // 500 px, wider only where the buttons' texts need it (German): a
    // button shows its whole text at the opening size.
    readonly property real fitted_width: Math.max(500, Math.ceil(buttons.implicitWidth) + 32)
    width: fitted_width
    minimumWidth: fitted_width
    maximumWidth: fitted_width
    height: fitted_height
    minimumHeight: fitted_height
    maximumHeight: fitted_height

    FocusScope {
        id: keys
        anchors.fill: parent
        focus: true
        // Escape is Cancel; Return and Enter press the confirm button, unless a
        // focused button takes them itself.
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Escape) {
                root.cancelled()
                event.accepted = true
            } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                root.confirmed(false, root.dont_ask_again)
                event.accepted = true
            }
        }

        Flickable {
            id: view
            anchors.fill: parent
            contentWidth: width
            contentHeight: Math.max(height, column.implicitHeight + 32)
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            interactive: contentHeight > height
            ScrollBar.vertical: ScrollBar {
                policy: root.content_height > root.globals.screen_limit.max_height ? ScrollBar.AsNeeded
                                                                                   : ScrollBar.AlwaysOff
            }

            Column {
                id: column
                x: 16
                y: 16
                width: root.fitted_width - 32
                spacing: 12

                Text {
                    id: heading_text
                    width: root.fitted_width - 32
                    text: root.heading
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    font.weight: Font.Bold
                    color: root.pal.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: message_text
                    visible: root.message !== ""
                    width: root.fitted_width - 32
                    height: Math.max(Math.min(implicitHeight, 18), implicitHeight - root.message_shortfall)
                    text: root.message
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    font.pixelSize: 13
                    color: root.pal.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: note_text
                    visible: root.note !== ""
                    width: root.fitted_width - 32
                    text: root.note
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: "#888888"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                DialogCheckBox {
                    id: check
                    objectName: "dont_ask_again"
                    globals: root.globals
                    text: root.t("dont_ask_again")
                    onToggled: checked => root.dont_ask_again = checked
                }
                Item { width: root.fitted_width - 32; height: 0 }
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
                        objectName: "alternative"
                        visible: root.alternative_text !== ""
                        globals: root.globals
                        text: root.alternative_text
                        onClicked: root.confirmed(true, root.dont_ask_again)
                    }
                    DialogButton {
                        objectName: "confirm"
                        globals: root.globals
                        primary: true
                        text: root.confirm_text
                        onClicked: root.confirmed(false, root.dont_ask_again)
                    }
                }
            }
        }
    }
}
