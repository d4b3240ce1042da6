// The File drop-down: adding torrents and magnet links, creating a torrent,
// the import list of other clients, and leaving the program. It exists while
// the main window's `open_menu` is 1; its state and callbacks are the main
// window's (`host`).
import QtQuick
import Ferrowisp.Ui

MenuFrame {
    id: menu
    required property var host
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }
    // Raises a choice through the main window, then closes the drop-down.
    function choose(raise) {
        raise()
        host.open_menu = 0
    }

    width: 240
    height: stack.implicitHeight + 8

    Column {
        id: stack
        x: 4
        y: 4
        width: 232

        MenuRow {
            width: 232; globals: menu.globals
            label: menu.t("amp_add_torrent")
            onClicked: menu.choose(() => menu.host.action("add-torrent"))
        }
        MenuRow {
            width: 232; globals: menu.globals
            label: menu.t("add_magnet_link_s")
            onClicked: menu.choose(() => menu.host.action("add-magnet"))
        }
        MenuRow {
            width: 232; globals: menu.globals
            label: menu.t("create_torrent")
            onClicked: menu.choose(() => menu.host.action("create"))
        }
        MenuDivider { width: 232; globals: menu.globals }
        MenuRow {
            width: 232; globals: menu.globals
            label: menu.t("migrate_from") + "  " + (menu.host.import_menu_open ? "-" : "+")
            onClicked: menu.host.import_menu_open = !menu.host.import_menu_open
        }
        Item {
            width: 232
            height: menu.host.import_menu_open ? 24 * sources.count : 0
            clip: true
            Column {
                Repeater {
                    id: sources
                    model: menu.host.import_sources
                    delegate: MenuRow {
                        required property int index
                        required property string modelData
                        width: 232; globals: menu.globals
                        label: "    " + modelData + (menu.host.import_sources_found[index] === true ? "" : "...")
                        onClicked: menu.choose(() => menu.host.import_source_chosen(index))
                    }
                }
            }
        }
        MenuDivider { width: 232; globals: menu.globals }
        MenuRow {
            width: 232; globals: menu.globals
            label: menu.t("amp_exit")
            onClicked: menu.choose(() => menu.host.action("exit"))
        }
    }
}
