// One plugin of the Plugins page: its switch with its name (usable while the
// plugin host is switched on), its icon while it is on and has a window, the
// "open" and configure buttons, and under them the lines that exist only when
// they have something to say: the script's error, what it asks to be allowed,
// and the approval it waits for with its button. Every action names the row.
import QtQuick
import Ferrowisp.Ui

Item {
    id: plugin
    required property SharedGlobals globals
    required property var dialog
    required property int row
    required property var entry
    readonly property WindowPalette pal: globals.palette
    readonly property string error_text: entry.error || ""
    readonly property string permissions: entry.permissions || ""
    readonly property string icon_path: entry.icon || ""

    implicitHeight: lines.implicitHeight + 12

    Column {
        id: lines
        x: 6
        y: 6
        width: plugin.width - 12
        spacing: 2
        // A line narrower than the row begins where a line does.
        Mirror.children: LayoutMirroring.enabled

        Item {
            width: lines.width
            height: 32
            // The switch where a line starts, the buttons at its end.
            Mirror.children: LayoutMirroring.enabled
            DialogCheckBox {
                objectName: "plugin_enabled"
                y: (parent.height - height) / 2
                enabled: plugin.dialog.plugins_enabled
                globals: plugin.globals
                text: plugin.entry.name || ""
                checked: plugin.entry.enabled === true
                onToggled: on => plugin.dialog.set_plugin_enabled(plugin.row, on)
            }
            PathShape {
                visible: plugin.entry.enabled === true && plugin.entry.has_window === true && plugin.icon_path !== ""
                x: (plugin.entry.name ? name_width.advanceWidth : 0) + 24 + 6
                y: 8
                width: 16
                height: 16
                view_box: 16
                commands: plugin.icon_path
                color: plugin.pal.mix(plugin.pal.foreground, plugin.pal.background, 0.3)
            }
            TextMetrics {
                id: name_width
                font.pixelSize: 13
                text: plugin.entry.name || ""
            }
            DialogButton {
                objectName: "open_plugin"
                x: cog.x - 6 - width
                height: 32
                enabled: plugin.entry.has_window === true
                globals: plugin.globals
                text: plugin.dialog.t("open")
                onClicked: plugin.dialog.open_plugin(plugin.row)
            }
            PluginRowHint {
                id: cog
                objectName: "configure_plugin"
                x: parent.width - width
                y: 4
                usable: plugin.entry.configurable === true
                globals: plugin.globals
                tooltip: plugin.dialog.t("plugins_configure")
                onClicked: plugin.dialog.configure_plugin(plugin.row)
            }
        }
        Text {
            objectName: "plugin_error"
            horizontalAlignment: Text.AlignLeft
            visible: plugin.error_text !== ""
            width: lines.width
            text: "⚠ " + plugin.error_text
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 11
            color: "#d13438"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "plugin_access"
            horizontalAlignment: Text.AlignLeft
            visible: plugin.permissions !== ""
            width: lines.width
            // The caption ends in its language's own colon.
            text: plugin.dialog.t("plugins_access") + " " + plugin.permissions
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 11
            color: plugin.pal.with_alpha(plugin.pal.foreground, 0.7)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Row {
            visible: plugin.entry.needs_approval === true
            height: 32
            spacing: 8
            Text {
                height: 32
                text: "⚡ " + plugin.dialog.t("plugins_needs_approval")
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 11
                color: "#b06000"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            DialogButton {
                objectName: "approve_plugin"
                height: 32
                globals: plugin.globals
                text: plugin.dialog.t("plugins_approve")
                onClicked: plugin.dialog.approve_plugin(plugin.row)
            }
        }
    }
}
