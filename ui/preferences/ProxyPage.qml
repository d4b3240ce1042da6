// The Proxy page: the proxy type, host and port, the credentials of the types
// that take them, the network interface everything is bound to, the strict
// mode with its explanation, and which traffic goes through the proxy. The
// stored password is never shown: its field takes a new one.
import QtQuick
import Ferrowisp.Ui

PageView {
    id: page
    required property var dialog
    readonly property bool proxied: dialog.proxy_type > 0
    readonly property bool with_credentials: dialog.proxy_type === 3 || dialog.proxy_type === 5

    ChoiceRow {
        objectName: "proxy_type"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("type")
        choices: page.dialog.proxy_type_choices
        current_index: page.dialog.proxy_type
        onChosen: index => page.dialog.proxy_type = index
    }
    TextRow {
        objectName: "proxy_host"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("host")
        controls_enabled: page.proxied
        text: page.dialog.proxy_host
        second_visible: true
        second_text: page.dialog.proxy_port
        onEdited: text => page.dialog.proxy_host = text
        onSecond_edited: text => page.dialog.proxy_port = text
    }
    TextRow {
        objectName: "proxy_username"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("username")
        controls_enabled: page.with_credentials
        text: page.dialog.proxy_username
        onEdited: text => page.dialog.proxy_username = text
    }
    TextRow {
        objectName: "proxy_password"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("password")
        controls_enabled: page.with_credentials
        password: true
        placeholder: page.dialog.proxy_has_password ? page.dialog.t("password_unchanged") : ""
        text: page.dialog.proxy_password
        onEdited: text => page.dialog.proxy_password = text
    }
    TextRow {
        objectName: "network_bind_interface"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("bind_interface")
        placeholder: page.dialog.t("bind_interface_hint")
        text: page.dialog.network_bind_interface
        onEdited: text => page.dialog.network_bind_interface = text
    }
    DialogCheckBox {
        objectName: "network_strict"
        globals: page.globals
        text: page.dialog.t("strict_network")
        checked: page.dialog.network_strict
        onToggled: on => page.dialog.network_strict = on
    }
    Text {
        width: page.row_width
        text: page.dialog.t("strict_network_hint")
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 11
        opacity: 0.7
        color: page.globals.palette.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    DialogCheckBox {
        objectName: "proxy_hostnames"
        enabled: page.proxied
        globals: page.globals
        text: page.dialog.t("proxy_hostnames")
        checked: page.dialog.proxy_hostnames
        onToggled: on => page.dialog.proxy_hostnames = on
    }
    DialogCheckBox {
        objectName: "proxy_peers"
        enabled: page.proxied
        globals: page.globals
        text: page.dialog.t("proxy_peers")
        checked: page.dialog.proxy_peers
        onToggled: on => page.dialog.proxy_peers = on
    }
    DialogCheckBox {
        objectName: "proxy_trackers"
        enabled: page.proxied
        globals: page.globals
        text: page.dialog.t("proxy_trackers")
        checked: page.dialog.proxy_trackers
        onToggled: on => page.dialog.proxy_trackers = on
    }
}
