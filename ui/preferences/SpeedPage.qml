// The Speed page: the download and upload limits, each with its switch; then
// the alternative limits, put in force now or by the weekly schedule between
// two times of day on the chosen days.
import QtQuick
import Ferrowisp.Ui

PageView {
    id: page
    required property var dialog
    readonly property WindowPalette pal: globals.palette

    DialogCheckBox {
        objectName: "enable_download_rate_limit"
        globals: page.globals
        text: page.dialog.t("enable_dl_rate_limit")
        checked: page.dialog.enable_download_rate_limit
        onToggled: on => page.dialog.enable_download_rate_limit = on
    }
    NumberRow {
        objectName: "download_rate_limit"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("dl_rate_limit")
        controls_enabled: page.dialog.enable_download_rate_limit
        text: page.dialog.download_rate_limit
        onEdited: text => page.dialog.download_rate_limit = text
    }
    DialogCheckBox {
        objectName: "enable_upload_rate_limit"
        globals: page.globals
        text: page.dialog.t("enable_ul_rate_limit")
        checked: page.dialog.enable_upload_rate_limit
        onToggled: on => page.dialog.enable_upload_rate_limit = on
    }
    NumberRow {
        objectName: "upload_rate_limit"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("ul_rate_limit")
        controls_enabled: page.dialog.enable_upload_rate_limit
        text: page.dialog.upload_rate_limit
        onEdited: text => page.dialog.upload_rate_limit = text
    }
    Item { width: 1; height: 4 }
    Rectangle {
        width: page.row_width
        height: 1
        color: page.pal.border
    }
    Text {
        text: page.dialog.t("alt_speed_limits")
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.Bold
        color: page.pal.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        width: page.row_width
        text: page.dialog.t("alt_speed_explain")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 12
        color: page.pal.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    DialogCheckBox {
        objectName: "speed_alt_enabled"
        globals: page.globals
        text: page.dialog.t("alt_speed_now")
        checked: page.dialog.speed_alt_enabled
        onToggled: on => page.dialog.speed_alt_enabled = on
    }
    NumberRow {
        objectName: "speed_alt_download_rate"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("dl_rate_limit")
        text: page.dialog.speed_alt_download_rate
        onEdited: text => page.dialog.speed_alt_download_rate = text
    }
    NumberRow {
        objectName: "speed_alt_upload_rate"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("ul_rate_limit")
        text: page.dialog.speed_alt_upload_rate
        onEdited: text => page.dialog.speed_alt_upload_rate = text
    }
    DialogCheckBox {
        objectName: "speed_schedule_enabled"
        globals: page.globals
        text: page.dialog.t("alt_speed_schedule")
        checked: page.dialog.speed_schedule_enabled
        onToggled: on => page.dialog.speed_schedule_enabled = on
    }
    NumberRow {
        objectName: "speed_schedule_from"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("alt_speed_from")
        controls_enabled: page.dialog.speed_schedule_enabled
        text: page.dialog.speed_schedule_from
        second_visible: true
        between: page.dialog.t("alt_speed_to")
        second_text: page.dialog.speed_schedule_to
        onEdited: text => page.dialog.speed_schedule_from = text
        onSecond_edited: text => page.dialog.speed_schedule_to = text
    }
    // The day boxes read their day by position, so that a changed list keeps
    // the boxes (and the keyboard focus) in place.
    Row {
        objectName: "speed_schedule_days"
        width: page.row_width
        spacing: 8
        Text {
            width: 190
            height: 24
            text: page.dialog.t("alt_speed_days")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: 13
            font.weight: Font.Bold
            color: page.pal.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Repeater {
            model: page.dialog.speed_schedule_days ? page.dialog.speed_schedule_days.length : 0
            delegate: DialogCheckBox {
                required property int index
                objectName: "schedule_day_" + index
                enabled: page.dialog.speed_schedule_enabled
                globals: page.globals
                text: page.dialog.speed_schedule_day_names[index] || ""
                checked: page.dialog.speed_schedule_days[index] === true
                onToggled: on => page.dialog.set_schedule_day(index, on)
            }
        }
    }
}
