// The close prompt: whether closing the main window ends the program or leaves
// it running in the notification area, with a box that makes the answer stick.
// Exit, Minimize to tray (the primary one) and Cancel stand at the right edge.
// The window only reports the answer; the controller stores it and closes.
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

    property bool remember_choice: false

    signal choice_made(bool exit)
    signal cancel_clicked()

    readonly property real content_height: column.implicitHeight + 32
    readonly property real fitted_height: Math.min(content_height, globals.screen_limit.max_height)

    // The product's name, not translated.
    title: "Ferrowisp"
    color: pal.background
    // 440 px, wider only where the buttons' texts need it (German): a
    // button shows its whole text at the opening size.
    readonly property real fitted_width: Math.max(440, Math.ceil(buttons.implicitWidth) + 32)
    width: fitted_width
    minimumWidth: fitted_width
    maximumWidth: fitted_width
    height: fitted_height
    minimumHeight: fitted_height
    maximumHeight: fitted_height

    // Escape from anywhere in the window is Cancel, as its frame's close is;
    // Return and Enter press the default button (minimise) unless a focused
    // control takes them itself.
    FocusScope {
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: event => {
            root.cancel_clicked()
            event.accepted = true
        }
        Keys.onReturnPressed: event => {
            root.choice_made(false)
            event.accepted = true
        }
        Keys.onEnterPressed: event => {
            root.choice_made(false)
            event.accepted = true
        }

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
                spacing: 14

                Text {
                    objectName: "body_text"
                    width: column.width
                    text: root.t("close_prompt_body")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 13
                    color: root.pal.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                DialogCheckBox {
                    objectName: "remember_box"
                    globals: root.globals
                    checked: root.remember_choice
                    text: root.t("close_remember")
                    onToggled: checked => root.remember_choice = checked
                }
                Item {
                    width: column.width
                    height: buttons.implicitHeight
                    Row {
                        id: buttons
                        anchors.right: parent.right
                        spacing: 8
                        DialogButton {
                            objectName: "exit_button"
                            globals: root.globals
                            text: root.t("amp_exit")
                            onClicked: root.choice_made(true)
                        }
                        DialogButton {
                            objectName: "minimize_button"
                            globals: root.globals
                            primary: true
                            text: root.t("close_minimize")
                            onClicked: root.choice_made(false)
                        }
                        DialogButton {
                            objectName: "cancel_button"
                            globals: root.globals
                            text: root.t("cancel")
                            onClicked: root.cancel_clicked()
                        }
                    }
                }
            }
        }
    }
}
