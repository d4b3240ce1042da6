// The Connection page: the listen address and port, DHT, local discovery,
// uTP, peer exchange, peer countries, the IP filter with its file, the two
// encryption requirements and anonymous mode.
import QtQuick
import Ferrowisp.Ui

PageView {
    id: page
    required property var dialog

    TextRow {
        objectName: "listen_interface"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("listen_interface")
        text: page.dialog.listen_address
        second_visible: true
        second_text: page.dialog.listen_port
        onEdited: text => page.dialog.listen_address = text
        onSecond_edited: text => page.dialog.listen_port = text
    }
    DialogCheckBox {
        objectName: "enable_dht"
        globals: page.globals
        text: page.dialog.t("enable_dht")
        checked: page.dialog.enable_dht
        onToggled: on => page.dialog.enable_dht = on
    }
    DialogCheckBox {
        objectName: "enable_lsd"
        globals: page.globals
        text: page.dialog.t("enable_lsd")
        checked: page.dialog.enable_lsd
        onToggled: on => page.dialog.enable_lsd = on
    }
    DialogCheckBox {
        objectName: "enable_utp"
        globals: page.globals
        text: page.dialog.t("enable_utp")
        checked: page.dialog.enable_utp
        onToggled: on => page.dialog.enable_utp = on
    }
    DialogCheckBox {
        objectName: "enable_pex"
        globals: page.globals
        text: page.dialog.t("enable_pex")
        checked: page.dialog.enable_pex
        onToggled: on => page.dialog.enable_pex = on
    }
    DialogCheckBox {
        objectName: "geoip_enabled"
        globals: page.globals
        text: page.dialog.t("resolve_peer_countries")
        checked: page.dialog.geoip_enabled
        onToggled: on => page.dialog.geoip_enabled = on
    }
    DialogCheckBox {
        objectName: "ipfilter_enabled"
        globals: page.globals
        text: page.dialog.t("ip_filter")
        checked: page.dialog.ipfilter_enabled
        onToggled: on => page.dialog.ipfilter_enabled = on
    }
    PathRow {
        objectName: "ipfilter_file_path"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.sub("filter_file")
        button_text: page.dialog.t("browse")
        controls_enabled: page.dialog.ipfilter_enabled
        text: page.dialog.ipfilter_file_path
        onEdited: text => page.dialog.ipfilter_file_path = text
        onBrowse: page.dialog.browse_ip_filter()
    }
    DialogCheckBox {
        objectName: "require_outgoing_encryption"
        globals: page.globals
        text: page.dialog.t("require_encryption_outgoing")
        checked: page.dialog.require_outgoing_encryption
        onToggled: on => page.dialog.require_outgoing_encryption = on
    }
    DialogCheckBox {
        objectName: "require_incoming_encryption"
        globals: page.globals
        text: page.dialog.t("require_encryption_incoming")
        checked: page.dialog.require_incoming_encryption
        onToggled: on => page.dialog.require_incoming_encryption = on
    }
    DialogCheckBox {
        objectName: "anonymous_mode"
        globals: page.globals
        text: page.dialog.t("anonymous_mode")
        checked: page.dialog.anonymous_mode
        onToggled: on => page.dialog.anonymous_mode = on
    }
}
