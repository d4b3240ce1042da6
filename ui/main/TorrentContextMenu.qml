// The torrent list's context menu: run control, storage and grouping with their
// expandable lists, the queue list, removal, copying and revealing. It acts on
// the controller's selection; everything it shows and raises is the main
// window's (`host`). Made afresh for every opening, all lists collapsed.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Popup {
    id: menu
    required property SharedGlobals globals
    required property var host
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }
    function expander(key, open) { return t(key) + "  " + (open ? "-" : "+") }
    // Raises a choice through the main window, then closes.
    function choose(raise) {
        raise()
        menu.close()
    }

    // 210 px, wider where a language's entry would be cut (German "Erneute
    // Ankündigung erzwingen"): as wide as its widest entry.
    readonly property real widest_entry: {
        let widest = 0
        for (let i = 0; i < stack.children.length; ++i) {
            const entry = stack.children[i]
            if (entry.preferred_width !== undefined) {
                widest = Math.max(widest, entry.preferred_width)
            }
        }
        return widest
    }
    readonly property real content_width: width - 8
    width: Math.max(210, Math.ceil(widest_entry) + 8)
    height: stack.implicitHeight + 8
    padding: 0
    margins: 0
    // Focused, so that Escape reaches it.
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    background: MenuFrame { globals: menu.globals }

    contentItem: Item {
        Column {
            id: stack
            x: 4
            y: 4
            width: menu.content_width

            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("pause"); usable: menu.host.can_pause
                onClicked: menu.choose(() => menu.host.action("pause"))
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("resume"); usable: menu.host.can_resume
                onClicked: menu.choose(() => menu.host.action("resume"))
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("force_recheck")
                onClicked: menu.choose(() => menu.host.action("recheck"))
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("force_reannounce"); usable: menu.host.can_pause
                onClicked: menu.choose(() => menu.host.action("reannounce"))
            }
            MenuDivider { width: menu.content_width; globals: menu.globals }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("move")
                onClicked: menu.choose(() => menu.host.action("move"))
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("set_location")
                onClicked: menu.choose(() => menu.host.action("set-location"))
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("rename")
                onClicked: menu.choose(() => menu.host.action("rename"))
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.expander("label", menu.host.label_menu_open)
                onClicked: menu.host.label_menu_open = !menu.host.label_menu_open
            }
            Column {
                visible: menu.host.label_menu_open
                Repeater {
                    model: menu.host.label_menu_open ? menu.host.label_names : []
                    delegate: MenuRow {
                        required property int index
                        required property string modelData
                        width: menu.content_width; globals: menu.globals
                        label: "    " + modelData
                        onClicked: menu.choose(() => menu.host.label_chosen(index))
                    }
                }
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.expander("tags", menu.host.tags_menu_open)
                onClicked: menu.host.tags_menu_open = !menu.host.tags_menu_open
            }
            Column {
                visible: menu.host.tags_menu_open
                Repeater {
                    model: menu.host.tags_menu_open ? menu.host.tag_names : []
                    delegate: MenuRow {
                        required property int index
                        required property string modelData
                        width: menu.content_width; globals: menu.globals
                        label: modelData
                        checkable: true
                        checked: index < menu.host.tag_checked.length && menu.host.tag_checked[index] === true
                        onClicked: menu.host.tag_toggled(index)
                    }
                }
                MenuRow {
                    visible: menu.host.tags_menu_open && menu.host.tag_names.length === 0
                    height: visible ? 24 : 0
                    width: menu.content_width; globals: menu.globals
                    label: "    " + menu.t("no_tags_yet")
                    usable: false
                }
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.expander("share_ratio_limit", menu.host.ratio_menu_open)
                onClicked: menu.host.ratio_menu_open = !menu.host.ratio_menu_open
            }
            Column {
                visible: menu.host.ratio_menu_open
                Repeater {
                    model: menu.host.ratio_menu_open ? menu.host.ratio_choices : []
                    delegate: MenuRow {
                        required property int index
                        required property string modelData
                        width: menu.content_width; globals: menu.globals
                        label: "    " + modelData
                        onClicked: menu.choose(() => menu.host.ratio_limit_chosen(index))
                    }
                }
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.expander("seed_time_limit", menu.host.seed_time_menu_open)
                onClicked: menu.host.seed_time_menu_open = !menu.host.seed_time_menu_open
            }
            Column {
                visible: menu.host.seed_time_menu_open
                Repeater {
                    model: menu.host.seed_time_menu_open ? menu.host.seed_time_choices : []
                    delegate: MenuRow {
                        required property int index
                        required property string modelData
                        width: menu.content_width; globals: menu.globals
                        label: "    " + modelData
                        onClicked: menu.choose(() => menu.host.seed_time_limit_chosen(index))
                    }
                }
            }
            MenuDivider { width: menu.content_width; globals: menu.globals }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.expander("queue_position_menu", menu.host.queue_menu_open)
                onClicked: menu.host.queue_menu_open = !menu.host.queue_menu_open
            }
            Column {
                visible: menu.host.queue_menu_open
                Repeater {
                    model: menu.host.queue_menu_open ? [["queue_top", "queue-top"], ["up", "queue-up"],
                                                        ["down", "queue-down"], ["queue_bottom", "queue-bottom"]] : []
                    delegate: MenuRow {
                        required property var modelData
                        width: menu.content_width; globals: menu.globals
                        label: "    " + menu.t(modelData[0])
                        onClicked: menu.choose(() => menu.host.action(modelData[1]))
                    }
                }
            }
            MenuDivider { width: menu.content_width; globals: menu.globals }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("remove_torrent")
                onClicked: menu.choose(() => menu.host.remove_selected(false))
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("remove_torrent_and_files")
                onClicked: menu.choose(() => menu.host.remove_selected(true))
            }
            MenuDivider { width: menu.content_width; globals: menu.globals }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("copy_info_hash")
                onClicked: menu.choose(() => menu.host.action("copy-hash"))
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("magnet_link_s")
                onClicked: menu.choose(() => menu.host.action("copy-magnet"))
            }
            MenuRow {
                width: menu.content_width; globals: menu.globals
                label: menu.t("open_in_explorer")
                onClicked: menu.choose(() => menu.host.action("open-folder"))
            }
        }
    }
}
