// The General page: language and theme, the confirmations, the notification
// area, what closing the window does, start at login and its window, the
// renderer, the download notification, the update check, padding files, and
// on an unpackaged install the button that makes Ferrowisp the handler of
// .torrent files and magnet links.
import QtQuick
import Ferrowisp.Ui

PageView {
    id: page
    required property var dialog

    ChoiceRow {
        objectName: "language"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("language")
        choices: page.dialog.language_choices
        current_index: page.dialog.locale_name
        onChosen: index => page.dialog.locale_name = index
    }
    ChoiceRow {
        objectName: "theme"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("theme")
        choices: page.dialog.theme_choices
        current_index: page.dialog.theme_id
        onChosen: index => page.dialog.theme_id = index
    }
    DialogCheckBox {
        objectName: "skip_add_torrent_dialog"
        globals: page.globals
        text: page.dialog.t("skip_add_torrent_dialog")
        checked: page.dialog.skip_add_torrent_dialog
        onToggled: on => page.dialog.skip_add_torrent_dialog = on
    }
    DialogCheckBox {
        objectName: "confirm_remove_torrent"
        globals: page.globals
        text: page.dialog.t("confirm_remove_label")
        checked: page.dialog.confirm_remove_torrent
        onToggled: on => page.dialog.confirm_remove_torrent = on
    }
    DialogCheckBox {
        objectName: "confirm_tracker_change"
        globals: page.globals
        text: page.dialog.t("confirm_tracker_label")
        checked: page.dialog.confirm_tracker_change
        onToggled: on => page.dialog.confirm_tracker_change = on
    }
    DialogCheckBox {
        objectName: "show_in_notification_area"
        globals: page.globals
        text: page.dialog.t("show_wrenfield_in_notification_area")
        checked: page.dialog.show_in_notification_area
        onToggled: on => page.dialog.show_in_notification_area = on
    }
    ChoiceRow {
        objectName: "close_action"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("close_action_label")
        choices: page.dialog.close_action_choices
        current_index: page.dialog.close_action
        onChosen: index => page.dialog.close_action = index
    }
    DialogCheckBox {
        objectName: "minimize_to_notification_area"
        globals: page.globals
        text: page.dialog.t("minimize_to_notification_area")
        checked: page.dialog.minimize_to_notification_area
        onToggled: on => page.dialog.minimize_to_notification_area = on
    }
    DialogCheckBox {
        objectName: "speed_in_title"
        globals: page.globals
        text: page.dialog.t("show_speed_in_title_bar")
        checked: page.dialog.speed_in_title
        onToggled: on => page.dialog.speed_in_title = on
    }
    DialogCheckBox {
        objectName: "autostart"
        enabled: page.dialog.autostart_available
        globals: page.globals
        text: page.dialog.t("start_with_system")
        checked: page.dialog.autostart
        onToggled: on => page.dialog.autostart = on
    }
    ChoiceRow {
        objectName: "startup_window"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("startup_window")
        controls_enabled: page.dialog.autostart
        choices: [page.dialog.t("startup_window_normal"), page.dialog.t("startup_window_minimized"),
                  page.dialog.t("startup_window_tray")]
        current_index: page.dialog.startup_window
        onChosen: index => page.dialog.startup_window = index
    }
    ChoiceRow {
        objectName: "renderer"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("renderer")
        choices: [page.dialog.t("renderer_cpu"), page.dialog.t("renderer_gpu")]
        current_index: page.dialog.renderer
        onChosen: index => page.dialog.renderer = index
    }
    DialogCheckBox {
        objectName: "notifications_download_complete"
        globals: page.globals
        text: page.dialog.t("notify_download_complete")
        checked: page.dialog.notifications_download_complete
        onToggled: on => page.dialog.notifications_download_complete = on
    }
    DialogCheckBox {
        objectName: "update_checks_enabled"
        globals: page.globals
        text: page.dialog.t("check_for_updates_on_start")
        checked: page.dialog.update_checks_enabled
        onToggled: on => page.dialog.update_checks_enabled = on
    }
    DialogCheckBox {
        objectName: "show_padding_files"
        globals: page.globals
        text: page.dialog.t("show_padding_files")
        checked: page.dialog.show_padding_files
        onToggled: on => page.dialog.show_padding_files = on
    }
    // Shown only where the program may register itself (not a packaged install).
    DialogButton {
        objectName: "set_default_associations"
        visible: page.dialog.file_associations_available
        globals: page.globals
        text: page.dialog.t("set_default_associations")
        onClicked: page.dialog.set_default_associations()
    }
}
