// The status bar: the list's torrent count, the DHT nodes, the rates, the port
// state and, while they apply, the proxy, the web-interface clients and the
// bound interface, packed from the left. It only shows what its host binds.
import QtQuick
import Ferrowisp.Ui

Rectangle {
    id: bar
    required property SharedGlobals globals
    readonly property WindowPalette pal: globals.palette
    readonly property Translator tr: globals.translator

    property int torrent_count: 0
    property string dht_nodes_text
    property string download_rate_text
    property string upload_rate_text
    property int port_state: 0
    property string port_text
    property bool proxy_active: false
    property string proxy_text
    property int web_client_count: 0
    property string web_clients_text
    property bool bind_interface_set: false
    property bool bind_interface_lost: false
    property string bind_interface_text

    function t(key) {
        return tr.translate(tr.revision, key)
    }

    height: 26
    color: pal.control

    Row {
        id: groups
        objectName: "status_groups"
        // Anchored, so that a mirrored window starts it at the right edge.
        anchors.left: parent.left
        anchors.leftMargin: 8
        spacing: 16

        StatusGroup {
            objectName: "status_torrent_count"
            globals: bar.globals
            value: bar.torrent_count
            tooltip: bar.t("torrents_count")
            ListIcon { width: 13; height: 13; color: bar.pal.with_alpha(bar.pal.foreground, 0.75) }
        }
        StatusGroup {
            objectName: "status_dht_nodes"
            globals: bar.globals
            value: bar.dht_nodes_text
            tooltip: bar.t("dht_nodes_label")
            NodesIcon { width: 13; height: 13; color: bar.pal.with_alpha(bar.pal.foreground, 0.75) }
        }
        StatusGroup {
            objectName: "status_download_rate"
            globals: bar.globals
            value: bar.download_rate_text
            tooltip: bar.t("download")
            DownloadIcon { width: 13; height: 13; color: "#2ea043" }
        }
        StatusGroup {
            objectName: "status_upload_rate"
            globals: bar.globals
            value: bar.upload_rate_text
            tooltip: bar.t("upload")
            UploadIcon { width: 13; height: 13; color: "#2f80ed" }
        }
        StatusGroup {
            objectName: "status_port"
            globals: bar.globals
            tooltip: bar.port_text
            PlugIcon {
                width: 13
                height: 13
                objectName: "status_port_icon"
                color: bar.port_state === 2 ? "#2ea043"
                     : bar.port_state === 1 ? bar.pal.with_alpha(bar.pal.foreground, 0.45) : "#e5484d"
            }
        }
        // The optional groups exist only while they apply and take no room otherwise.
        Loader {
            active: bar.proxy_active
            visible: active
            sourceComponent: StatusGroup {
                objectName: "status_proxy"
                globals: bar.globals
                tooltip: bar.proxy_text
                CrossedBarsIcon { width: 13; height: 13; color: "#2ea043" }
            }
        }
        Loader {
            active: bar.web_client_count > 0
            visible: active
            sourceComponent: StatusGroup {
                objectName: "status_web_clients"
                globals: bar.globals
                value: bar.web_client_count
                tooltip: bar.web_clients_text
                MonitorIcon { width: 13; height: 13; color: "#2ea043" }
            }
        }
        Loader {
            active: bar.bind_interface_set
            visible: active
            sourceComponent: StatusGroup {
                objectName: "status_bound_interface"
                globals: bar.globals
                tooltip: bar.bind_interface_text
                ChainLinkIcon {
                    width: 13
                    height: 13
                    objectName: "status_bound_interface_icon"
                    color: bar.bind_interface_lost ? "#d1242f" : "#2ea043"
                }
            }
        }
    }
}
