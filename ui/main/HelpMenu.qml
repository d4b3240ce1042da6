// The Help drop-down: the documentation pages, the command-line help, a manual
// update check and About. It exists while the main window's `open_menu` is 3;
// it is as wide as its widest entry needs, at least 220 px.
import QtQuick
import Ferrowisp.Ui

MenuFrame {
    id: menu
    required property var host
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }
    readonly property var entries: [["documentation", "docs"], ["plugin_api_documentation", "plugin-docs"],
                                    ["command_line_help", "cli-help"], ["amp_check_for_update", "check-update"],
                                    ["amp_about", "about"]]
    property real widest: 0

    width: Math.max(220, widest + 8)
    height: 8 + 24 * entries.length

    Column {
        x: 4
        y: 4
        Repeater {
            model: menu.entries
            delegate: MenuRow {
                required property var modelData
                width: menu.width - 8
                globals: menu.globals
                label: menu.t(modelData[0])
                onPreferred_widthChanged: menu.widest = Math.max(menu.widest, preferred_width)
                Component.onCompleted: menu.widest = Math.max(menu.widest, preferred_width)
                onClicked: {
                    menu.host.action(modelData[1])
                    menu.host.open_menu = 0
                }
            }
        }
    }
}
