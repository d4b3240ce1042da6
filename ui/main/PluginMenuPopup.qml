// The drop-down of a plugin's menu-bar title: one entry per item of the open
// plugin menu, or one grey "nothing to show" entry. It exists while the main
// window's `open_menu` is 4. Entry titles are the plugin's own texts.
import QtQuick
import Ferrowisp.Ui

MenuFrame {
    id: menu
    required property var host
    readonly property int count: menu.host.plugin_menu_entries ? menu.host.plugin_menu_entries.length : 0

    width: 240
    height: 8 + 24 * Math.max(1, count)

    Column {
        x: 4
        y: 4
        Repeater {
            model: menu.host.plugin_menu_entries
            delegate: MenuRow {
                required property var modelData
                width: 232
                globals: menu.globals
                label: modelData.title
                onClicked: {
                    menu.host.plugin_menu_entry_chosen(modelData.id)
                    menu.host.open_menu = 0
                }
            }
        }
        MenuRow {
            visible: menu.count === 0
            width: 232
            globals: menu.globals
            label: menu.globals.translator.translate(menu.globals.translator.revision, "nothing_to_show")
            usable: false
        }
    }
}
