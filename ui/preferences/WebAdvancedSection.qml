// The web login lock-out section of the Web interface page: its note, the
// three limits of the failed-login book (failures, the window they are counted
// in, the longest wait they lead to), each with its "?" badge, the note on how
// the book counts, and the button that puts the defaults back. The values are
// the dialog's, so closing the section keeps what was typed.
import QtQuick
import Ferrowisp.Ui

Column {
    id: section
    required property SharedGlobals globals
    required property var dialog
    readonly property bool on: dialog.webui_enabled
    spacing: 10
    // A line narrower than the section begins where a line does.
    Mirror.children: LayoutMirroring.enabled

    Text {
        width: section.width
        text: section.dialog.t("web_advanced_hint")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 12
        color: "#888888"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        width: section.width
        text: section.dialog.t("auth_lockout")
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: section.globals.palette.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TextRow {
        objectName: "webui_auth_max_failures"
        width: section.width
        globals: section.globals
        caption: section.dialog.sub("auth_max_failures")
        hint: section.dialog.t("hint_auth_failures")
        controls_enabled: section.on
        text: section.dialog.webui_auth_max_failures
        field.inputMethodHints: Qt.ImhDigitsOnly
        onEdited: text => {
            section.dialog.webui_auth_max_failures = text
            section.dialog.check_web_settings()
        }
    }
    TextRow {
        objectName: "webui_auth_window"
        width: section.width
        globals: section.globals
        caption: section.dialog.sub("auth_window")
        hint: section.dialog.t("hint_auth_window")
        controls_enabled: section.on
        text: section.dialog.webui_auth_window
        field.inputMethodHints: Qt.ImhDigitsOnly
        onEdited: text => {
            section.dialog.webui_auth_window = text
            section.dialog.check_web_settings()
        }
    }
    TextRow {
        objectName: "webui_auth_block"
        width: section.width
        globals: section.globals
        caption: section.dialog.sub("auth_block")
        hint: section.dialog.t("hint_auth_block")
        controls_enabled: section.on
        text: section.dialog.webui_auth_block
        field.inputMethodHints: Qt.ImhDigitsOnly
        onEdited: text => {
            section.dialog.webui_auth_block = text
            section.dialog.check_web_settings()
        }
    }
    Text {
        width: section.width
        text: section.dialog.t("auth_lockout_hint")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 11
        opacity: 0.7
        color: section.globals.palette.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item {
        width: section.width
        height: reset.height
        Mirror.children: LayoutMirroring.enabled
        DialogButton {
            id: reset
            objectName: "reset_web_login_limits"
            x: 190
            enabled: section.on
            globals: section.globals
            text: section.dialog.t("web_advanced_reset")
            onClicked: section.dialog.reset_web_login_limits()
        }
    }
}
