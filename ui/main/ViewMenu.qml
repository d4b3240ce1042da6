// The View drop-down: the saved-filter and label restrictions of the list, the
// three panel toggles, the colour scheme and Preferences. It exists while the
// main window's `open_menu` is 2; its state and callbacks are the main
// window's (`host`).
import QtQuick
import Ferrowisp.Ui

MenuFrame {
    id: menu
    required property var host
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }
    function expander(key, open) { return t(key) + "  " + (open ? "-" : "+") }
    function choose(raise) {
        raise()
        host.open_menu = 0
    }

    width: 260
    height: stack.implicitHeight + 8

    Column {
        id: stack
        x: 4
        y: 4
        width: 252

        MenuRow {
            width: 252; globals: menu.globals
            label: menu.expander("amp_filter", menu.host.filters_menu_open)
            onClicked: menu.host.filters_menu_open = !menu.host.filters_menu_open
        }
        Item {
            width: 252
            height: menu.host.filters_menu_open ? 24 * filters.count : 0
            clip: true
            Column {
                Repeater {
                    id: filters
                    model: menu.host.filter_names
                    delegate: MenuRow {
                        required property int index
                        required property string modelData
                        width: 252; globals: menu.globals
                        label: modelData
                        checkable: true
                        checked: index === menu.host.selected_filter
                        onClicked: menu.choose(() => {
                            menu.host.selected_filter = index
                            menu.host.filter_chosen(index)
                        })
                    }
                }
            }
        }
        MenuRow {
            width: 252; globals: menu.globals
            label: menu.expander("labels", menu.host.labels_menu_open)
            onClicked: menu.host.labels_menu_open = !menu.host.labels_menu_open
        }
        Item {
            width: 252
            height: menu.host.labels_menu_open ? 24 * labels.count : 0
            clip: true
            Column {
                Repeater {
                    id: labels
                    model: menu.host.label_names
                    delegate: MenuRow {
                        required property int index
                        required property string modelData
                        width: 252; globals: menu.globals
                        label: modelData
                        checkable: true
                        checked: index === menu.host.selected_label_filter
                        onClicked: menu.choose(() => {
                            menu.host.selected_label_filter = index
                            menu.host.label_filter_chosen(index)
                        })
                    }
                }
            }
        }
        MenuDivider { width: 252; globals: menu.globals }
        Repeater {
            model: [["amp_details_panel", "ui.show_details_panel"], ["amp_status_bar", "ui.show_status_bar"],
                    ["amp_console", "ui.show_console_input"]]
            delegate: MenuRow {
                required property var modelData
                readonly property string flag: modelData[1].substring(3)
                width: 252; globals: menu.globals
                label: menu.t(modelData[0])
                checkable: true
                checked: menu.host[flag]
                onClicked: menu.choose(() => {
                    menu.host[flag] = !menu.host[flag]
                    menu.host.setting_toggled(modelData[1], menu.host[flag])
                })
            }
        }
        MenuDivider { width: 252; globals: menu.globals }
        MenuRow {
            width: 252; globals: menu.globals
            label: menu.expander("theme", menu.host.theme_menu_open)
            onClicked: menu.host.theme_menu_open = !menu.host.theme_menu_open
        }
        Item {
            width: 252
            height: menu.host.theme_menu_open ? 72 : 0
            clip: true
            Column {
                Repeater {
                    model: [["theme_system", "system"], ["theme_light", "light"], ["theme_dark", "dark"]]
                    delegate: MenuRow {
                        required property var modelData
                        width: 252; globals: menu.globals
                        label: menu.t(modelData[0])
                        checkable: true
                        checked: modelData[1] === "system"
                                 ? (menu.host.theme_id !== "light" && menu.host.theme_id !== "dark")
                                 : menu.host.theme_id === modelData[1]
                        onClicked: menu.choose(() => menu.host.theme_chosen(modelData[1]))
                    }
                }
            }
        }
        MenuDivider { width: 252; globals: menu.globals }
        MenuRow {
            width: 252; globals: menu.globals
            label: menu.t("preferences")
            onClicked: menu.choose(() => menu.host.action("preferences"))
        }
    }
}
