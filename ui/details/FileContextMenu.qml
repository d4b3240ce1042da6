// The context menu of a file in the Files page: "Open file", then, when
// plugins added entries, a divider and one entry per plugin entry ("plugin:
// label"). Every entry acts on the file the menu was opened for (the panel's
// `file_menu_index`), whatever the list did since. Made afresh for every opening.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Popup {
    id: menu
    required property SharedGlobals globals
    required property var panel
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }
    function choose(raise) {
        raise()
        menu.close()
    }

    readonly property var plugin_items: panel.plugin_file_menu_items ? panel.plugin_file_menu_items : []
    width: 260
    height: 32 + (plugin_items.length > 0 ? 7 + 24 * plugin_items.length : 0)
    padding: 0
    margins: 0
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    background: MenuFrame { globals: menu.globals }

    contentItem: Item {
        Column {
            x: 4
            y: 4
            width: 252

            MenuRow {
                width: 252; globals: menu.globals
                label: menu.t("open_file")
                onClicked: menu.choose(() => menu.panel.open_file_clicked(menu.panel.file_menu_index))
            }
            MenuDivider {
                visible: menu.plugin_items.length > 0
                width: 252; globals: menu.globals
            }
            Repeater {
                model: menu.plugin_items
                delegate: MenuRow {
                    required property var modelData
                    width: 252; globals: menu.globals
                    label: modelData.plugin_name + ": " + modelData.label
                    onClicked: menu.choose(() => menu.panel.plugin_file_menu_clicked(
                                               modelData.plugin_id, modelData.id, menu.panel.file_menu_index,
                                               menu.panel.file_menu_name))
                }
            }
        }
    }
}
