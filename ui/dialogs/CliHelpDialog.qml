// The command-line help window: a grey hint, the help text that --help prints
// in a fixed-pitch font inside a framed area that scrolls both ways, and Close.
// The controller sets the text once and answers `close_clicked`; Escape is Close.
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

    property string help_text

    signal close_clicked()

    readonly property real max_height: globals.screen_limit.max_height

    title: t("command_line_help")
    color: pal.background
    width: 700
    height: Math.min(660, max_height)
    minimumWidth: 400
    minimumHeight: 300
    maximumHeight: max_height

    // Escape from anywhere in the window is Close.
    FocusScope {
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: event => {
            root.close_clicked()
            event.accepted = true
        }

        Item {
            anchors.fill: parent
            anchors.margins: 12

            Text {
                id: hint
                objectName: "hint"
                width: parent.width
                text: root.t("command_line_help_hint")
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 12
                color: root.pal.secondary_text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Rectangle {
                id: frame
                objectName: "help_frame"
                y: hint.height + 10
                width: parent.width
                height: Math.max(0, parent.height - hint.height - buttons.height - 20)
                color: root.pal.control
                border.width: 1
                border.color: root.pal.border
                radius: 4

                Flickable {
                    id: scroll
                    objectName: "help_scroll"
                    x: 1
                    y: 1
                    width: frame.width - 2
                    height: frame.height - 2
                    // Room for the bars, which lie over the content: the last line
                    // and the longest one end clear of them.
                    contentWidth: body.implicitWidth + 20 + vertical_bar.implicitWidth
                    contentHeight: body.implicitHeight + 20 + horizontal_bar.implicitHeight
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true
                    // Shown whenever the text does not fit, not only while scrolling,
                    // so that the cut lines are seen to go on.
                    ScrollBar.vertical: ScrollBar {
                        id: vertical_bar
                        objectName: "help_vertical_bar"
                        policy: scroll.contentHeight > scroll.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                    }
                    ScrollBar.horizontal: ScrollBar {
                        id: horizontal_bar
                        objectName: "help_horizontal_bar"
                        policy: scroll.contentWidth > scroll.width ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                    }

                    Text {
                        id: body
                        objectName: "help_body"
                        x: 10
                        y: 10
                        text: root.help_text
                        textFormat: Text.PlainText
                        // Consolas where it is installed, else the system's fixed-pitch face:
                        // the help lines up its columns with spaces.
                        font.family: Qt.fontFamilies().indexOf("Consolas") >= 0 ? "Consolas" : "monospace"
                        font.pixelSize: 13
                        color: root.pal.foreground
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
            Item {
                id: buttons
                y: parent.height - height
                width: parent.width
                height: Math.max(32, close_button.implicitHeight)
                DialogButton {
                    id: close_button
                    objectName: "close"
                    anchors.right: parent.right
                    height: parent.height
                    globals: root.globals
                    primary: true
                    text: root.t("close")
                    onClicked: root.close_clicked()
                }
            }
        }
    }
}
