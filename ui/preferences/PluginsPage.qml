// The Plugins page: the switch of the plugin host and its security note, the
// plugins of the plugins folder in a framed list 482 px high (or the text that
// there are none), and the button that opens the folder. The switches are
// kept until OK; opening, configuring and approving act at once, as the note
// under the switch says.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

PageView {
    id: page
    required property var dialog
    readonly property int count: dialog.plugins ? dialog.plugins.length : 0

    DialogCheckBox {
        objectName: "plugins_enabled"
        globals: page.globals
        text: page.dialog.t("plugins_enabled")
        checked: page.dialog.plugins_enabled
        onToggled: on => page.dialog.plugins_enabled = on
    }
    Text {
        objectName: "plugins_approve_note"
        width: page.row_width
        text: page.dialog.t("plugins_security_note") + " " + page.dialog.t("plugins_approve_at_once")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 12
        color: page.globals.palette.with_alpha(page.globals.palette.foreground, 0.65)
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Rectangle {
        id: frame
        width: page.row_width
        height: 482
        radius: 4
        color: "transparent"
        border.width: 1
        border.color: page.globals.palette.border

        Text {
            objectName: "plugins_none"
            visible: page.count === 0
            x: 8
            width: frame.width - 16
            y: (frame.height - height) / 2
            text: page.dialog.t("plugins_none")
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 12
            color: page.globals.palette.with_alpha(page.globals.palette.foreground, 0.65)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ListView {
            id: list
            objectName: "plugin_list"
            anchors.fill: parent
            anchors.margins: 1
            clip: true
            // The rows read their record by position, so that a changed record
            // updates its row in place and keeps the keyboard focus there.
            model: page.count
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            Accessible.role: Accessible.List
            delegate: PluginRow {
                required property int index
                width: ListView.view.width
                globals: page.globals
                dialog: page.dialog
                row: index
                entry: page.dialog.plugins[index] || ({})
            }
        }
    }
    Item {
        width: page.row_width
        height: open_folder.height
        Mirror.children: LayoutMirroring.enabled
        DialogButton {
            id: open_folder
            objectName: "open_plugins_folder"
            globals: page.globals
            text: page.dialog.t("plugins_open_folder")
            onClicked: page.dialog.open_plugins_folder()
        }
    }
}
