// The Queue and seeding page: how many torrents may be active, downloading and
// seeding; then the share limits, the ratio and the seeding time that end
// seeding, and what happens to a torrent that reaches one.
import QtQuick
import Ferrowisp.Ui

PageView {
    id: page
    required property var dialog
    readonly property WindowPalette pal: globals.palette

    NumberRow {
        objectName: "active_limit"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("active_limit")
        text: page.dialog.active_limit
        onEdited: text => page.dialog.active_limit = text
    }
    NumberRow {
        objectName: "active_downloads"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("active_downloads")
        text: page.dialog.active_downloads
        onEdited: text => page.dialog.active_downloads = text
    }
    NumberRow {
        objectName: "active_seeds"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("active_seeds")
        text: page.dialog.active_seeds
        onEdited: text => page.dialog.active_seeds = text
    }
    Item { width: 1; height: 4 }
    Rectangle {
        width: page.row_width
        height: 1
        color: page.pal.border
    }
    Text {
        text: page.dialog.t("share_limits")
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.Bold
        color: page.pal.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        width: page.row_width
        text: page.dialog.t("share_limits_explain")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 12
        color: page.pal.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    DialogCheckBox {
        objectName: "queue_share_limit_enabled"
        globals: page.globals
        text: page.dialog.t("share_limits_on")
        checked: page.dialog.queue_share_limit_enabled
        onToggled: on => page.dialog.queue_share_limit_enabled = on
    }
    NumberRow {
        objectName: "share_ratio_limit"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("share_ratio_limit")
        controls_enabled: page.dialog.queue_share_limit_enabled
        text: page.dialog.share_ratio_limit
        onEdited: text => page.dialog.share_ratio_limit = text
    }
    NumberRow {
        objectName: "queue_seed_time_limit"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("seed_time_limit")
        controls_enabled: page.dialog.queue_share_limit_enabled
        unit: page.dialog.t("minutes")
        text: page.dialog.queue_seed_time_limit
        onEdited: text => page.dialog.queue_seed_time_limit = text
    }
    ChoiceRow {
        objectName: "queue_share_limit_action"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("share_limit_action")
        controls_enabled: page.dialog.queue_share_limit_enabled
        fill: true
        choices: page.dialog.share_limit_action_choices
        current_index: page.dialog.queue_share_limit_action
        onChosen: index => page.dialog.queue_share_limit_action = index
    }
}
