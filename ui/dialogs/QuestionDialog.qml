// The two-answer question window: a bold heading, a body, an optional detail
// shown as given, and a declining and an accepting button at the right edge.
// Its texts are translation keys the controller fills in; it reports the answer
// through `answered` and never closes itself.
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

    property string title_key
    property string heading_key
    property string body_key
    property string detail_text
    property string decline_key
    property string accept_key
    property real dialog_width: 470

    signal answered(bool accepted)

    readonly property real content_height: column.implicitHeight + 36
    readonly property real fitted_height: Math.min(content_height, globals.screen_limit.max_height)

    title: t(title_key)
    color: pal.background
    width: dialog_width
    minimumWidth: dialog_width
    maximumWidth: dialog_width
    height: fitted_height
    minimumHeight: fitted_height
    maximumHeight: fitted_height

    Flickable {
        id: view
        anchors.fill: parent
        contentWidth: Math.max(width, buttons.implicitWidth + 36)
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
            x: 18
            y: 18
            width: view.contentWidth - 36
            spacing: 14

            Text {
                width: column.width
                text: root.t(root.heading_key)
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 16
                font.weight: 700
                color: root.pal.foreground
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                width: column.width
                text: root.t(root.body_key)
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 13
                color: root.pal.foreground
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                visible: root.detail_text !== ""
                width: column.width
                text: root.detail_text
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 13
                color: Qt.rgba(root.pal.foreground.r, root.pal.foreground.g, root.pal.foreground.b,
                               root.pal.foreground.a * 0.75)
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
                        objectName: "decline"
                        globals: root.globals
                        text: root.t(root.decline_key)
                        onClicked: root.answered(false)
                    }
                    DialogButton {
                        objectName: "accept"
                        globals: root.globals
                        primary: true
                        text: root.t(root.accept_key)
                        onClicked: root.answered(true)
                    }
                }
            }
        }
    }
}
