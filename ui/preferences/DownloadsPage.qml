// The Downloads page: the default save folder, the pause on low disk space
// with its limit, the folder for incomplete downloads, moving completed ones,
// and the watched folder with whether its torrents start and the label they
// get. A group's fields follow its check box, keeping their values while off.
import QtQuick
import Ferrowisp.Ui

PageView {
    id: page
    required property var dialog

    PathRow {
        objectName: "default_save_path"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("save_path")
        button_text: page.dialog.t("browse")
        text: page.dialog.default_save_path
        onEdited: text => page.dialog.default_save_path = text
        onBrowse: page.dialog.browse_save_path()
    }
    DialogCheckBox {
        objectName: "pause_on_low_disk_space"
        globals: page.globals
        text: page.dialog.t("pause_on_low_disk_space")
        checked: page.dialog.pause_on_low_disk_space
        onToggled: on => page.dialog.pause_on_low_disk_space = on
    }
    NumberRow {
        objectName: "pause_on_low_disk_space_limit"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("pause_on_low_disk_space_limit")
        hint: page.dialog.t("hint_low_disk")
        controls_enabled: page.dialog.pause_on_low_disk_space
        unit: "%"
        text: page.dialog.pause_on_low_disk_space_limit
        onEdited: text => page.dialog.pause_on_low_disk_space_limit = text
    }
    DialogCheckBox {
        objectName: "downloads_incomplete_enabled"
        globals: page.globals
        text: page.dialog.t("incomplete_folder")
        checked: page.dialog.downloads_incomplete_enabled
        onToggled: on => page.dialog.downloads_incomplete_enabled = on
    }
    PathRow {
        objectName: "downloads_incomplete_path"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("incomplete_path")
        button_text: page.dialog.t("browse")
        controls_enabled: page.dialog.downloads_incomplete_enabled
        text: page.dialog.downloads_incomplete_path
        onEdited: text => page.dialog.downloads_incomplete_path = text
        onBrowse: page.dialog.browse_incomplete_path()
    }
    DialogCheckBox {
        objectName: "move_completed_downloads"
        globals: page.globals
        text: page.dialog.t("move_completed")
        checked: page.dialog.move_completed_downloads
        onToggled: on => page.dialog.move_completed_downloads = on
    }
    PathRow {
        objectName: "move_completed_downloads_path"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("move_completed_path")
        button_text: page.dialog.t("browse")
        controls_enabled: page.dialog.move_completed_downloads
        text: page.dialog.move_completed_downloads_path
        onEdited: text => page.dialog.move_completed_downloads_path = text
        onBrowse: page.dialog.browse_move_completed_path()
    }
    // With the spacing on both sides the watch group starts 24 px lower.
    Item { width: 1; height: 4 }
    DialogCheckBox {
        objectName: "watch_enabled"
        globals: page.globals
        text: page.dialog.t("watch_folder")
        checked: page.dialog.watch_enabled
        onToggled: on => page.dialog.watch_enabled = on
    }
    PathRow {
        objectName: "watch_path"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("watch_path")
        button_text: page.dialog.t("browse")
        controls_enabled: page.dialog.watch_enabled
        text: page.dialog.watch_path
        onEdited: text => page.dialog.watch_path = text
        onBrowse: page.dialog.browse_watch_path()
    }
    DialogCheckBox {
        objectName: "watch_start"
        enabled: page.dialog.watch_enabled
        globals: page.globals
        text: page.dialog.sub("watch_start")
        checked: page.dialog.watch_start
        onToggled: on => page.dialog.watch_start = on
    }
    ChoiceRow {
        objectName: "watch_label_id"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("label")
        hint: page.dialog.t("hint_watch_label")
        controls_enabled: page.dialog.watch_enabled
        fill: true
        choices: page.dialog.watch_label_choices
        current_index: page.dialog.watch_label_id
        onChosen: index => page.dialog.watch_label_id = index
    }
}
