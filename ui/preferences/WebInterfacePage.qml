// The Web interface page: the switch, the listen address and port, the login,
// the TLS mode with the custom certificate and key, the compatibility API, the
// controller's warning (what keeps the web interface from starting) and its
// status line, and behind "web_advanced" the login lock-out section. Edits of
// the fields the warning depends on ask the controller to check again.
import QtQuick
import Ferrowisp.Ui

PageView {
    id: page
    required property var dialog
    readonly property bool on: dialog.webui_enabled
    readonly property bool custom_tls: on && dialog.webui_tls_mode === 1

    DialogCheckBox {
        objectName: "webui_enabled"
        globals: page.globals
        text: page.dialog.t("enable_web_interface")
        checked: page.dialog.webui_enabled
        onToggled: on => {
            page.dialog.webui_enabled = on
            page.dialog.check_web_settings()
        }
    }
    TextRow {
        objectName: "webui_bind_address"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("listen_interface")
        controls_enabled: page.on
        text: page.dialog.webui_bind_address
        second_visible: true
        second_text: page.dialog.webui_port
        onEdited: text => {
            page.dialog.webui_bind_address = text
            page.dialog.check_web_settings()
        }
        onSecond_edited: text => {
            page.dialog.webui_port = text
            page.dialog.check_web_settings()
        }
    }
    TextRow {
        objectName: "webui_username"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("username")
        controls_enabled: page.on
        text: page.dialog.webui_username
        onEdited: text => page.dialog.webui_username = text
    }
    TextRow {
        objectName: "webui_password"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("password")
        controls_enabled: page.on
        password: true
        placeholder: page.dialog.t(page.dialog.webui_has_password ? "password_unchanged" : "password_required")
        text: page.dialog.webui_password
        onEdited: text => {
            page.dialog.webui_password = text
            page.dialog.check_web_settings()
        }
    }
    ChoiceRow {
        objectName: "webui_tls_mode"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("tls")
        controls_enabled: page.on
        choices: page.dialog.webui_tls_mode_choices
        current_index: page.dialog.webui_tls_mode
        onChosen: index => {
            page.dialog.webui_tls_mode = index
            page.dialog.check_web_settings()
        }
    }
    PathRow {
        objectName: "webui_tls_cert_path"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("certificate")
        button_text: page.dialog.t("browse")
        controls_enabled: page.custom_tls
        text: page.dialog.webui_tls_cert_path
        onEdited: text => {
            page.dialog.webui_tls_cert_path = text
            page.dialog.check_web_settings()
        }
        onBrowse: page.dialog.browse_certificate()
    }
    PathRow {
        objectName: "webui_tls_key_path"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("private_key")
        button_text: page.dialog.t("browse")
        controls_enabled: page.custom_tls
        text: page.dialog.webui_tls_key_path
        onEdited: text => {
            page.dialog.webui_tls_key_path = text
            page.dialog.check_web_settings()
        }
        onBrowse: page.dialog.browse_private_key()
    }
    DialogCheckBox {
        objectName: "webui_qbittorrent_api"
        enabled: page.on
        globals: page.globals
        text: page.dialog.t("web_qbittorrent_api")
        checked: page.dialog.webui_qbittorrent_api
        onToggled: on => page.dialog.webui_qbittorrent_api = on
    }
    Text {
        objectName: "webui_warning"
        visible: text !== ""
        width: page.row_width
        text: page.dialog.webui_warning
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 12
        color: "#f2705f"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "webui_status"
        visible: text !== ""
        width: page.row_width
        text: page.dialog.webui_status
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 12
        color: page.dialog.webui_running ? "#7bb87b" : "#888888"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    DialogCheckBox {
        objectName: "web_advanced"
        globals: page.globals
        text: page.dialog.t("web_advanced")
        checked: page.dialog.web_advanced_open
        onToggled: on => page.dialog.web_advanced_open = on
    }
    WebAdvancedSection {
        objectName: "web_advanced_section"
        visible: page.dialog.web_advanced_open
        width: page.row_width
        globals: page.globals
        dialog: page.dialog
    }
}
