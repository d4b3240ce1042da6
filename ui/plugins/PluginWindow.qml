// A plugin's window, drawn from what the plugin described: its title, a status
// line, and either a form (heading, field rows, Cancel and Save) or its list
// surface (input bar with the plugin's buttons, the groups strip and the rows).
// Every text but the four of its own (Cancel, Save, Browse..., the empty rows
// text) is the plugin's and is shown as plain text. It holds no logic: the
// controller writes the properties and models and answers the signals; the
// editors write the form's values into `fields` as the user types.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import Ferrowisp.Ui

Window {
    id: root
    required property SharedGlobals globals
    // A language written right to left mirrors the whole window.
    LayoutMirroring.enabled: globals.translator.right_to_left
    LayoutMirroring.childrenInherit: true
    readonly property WindowPalette pal: globals.palette
    readonly property Translator tr: globals.translator
    function t(key) { return tr.translate(tr.revision, key) }

    // What the plugin asked for (`title` is the window's own).
    property string status
    property string placeholder
    property string input
    property var buttons: null
    property var groups: null
    property var rows: null
    property string form_id
    property string form_title
    property var fields: null
    // The plugin went away: the window takes no input until it is back.
    property bool inert: false

    signal button_clicked(string id, string input)
    signal row_clicked(string id)
    signal group_clicked(string id)
    signal browse_field(string id, string label)
    signal form_saved()
    signal form_cancelled()
    signal close_requested()

    readonly property real limit: globals.screen_limit.max_height
    readonly property bool form_mode: form_id !== ""
    readonly property int button_count: buttons ? buttons.count : 0
    readonly property int group_count: groups ? groups.count : 0
    readonly property bool has_header: form_mode && form_title !== ""
    readonly property bool has_input_bar: !form_mode && (placeholder !== "" || button_count > 0)
    readonly property bool has_groups: !form_mode && group_count > 0
    readonly property bool has_footer: status !== ""
    // The blocks present, and the height the stretching one (the form or the
    // rows) gets after the others and the 8 px between neighbours.
    readonly property int block_count: (has_header ? 1 : 0) + (form_mode ? 2 : 1 + (has_input_bar ? 1 : 0)
                                                               + (has_groups ? 1 : 0)) + (has_footer ? 1 : 0)
    readonly property real fixed_height: (has_header ? header.height : 0) + (has_footer ? footer.height : 0)
                                         + (form_mode ? 32 : (has_input_bar ? 32 : 0) + (has_groups ? 108 : 0))
    readonly property real stretch_height: Math.max(0, height - 24 - fixed_height - 8 * (block_count - 1))

    color: pal.background
    width: 620
    height: Math.min(limit, 440)
    // 360, or what the input bar needs to show the field and every button whole.
    minimumWidth: Math.max(360, input_bar.item ? input_bar.item.min_width + 24 : 0)
    // Longer buttons (another language, a redrawn bar) widen an open window
    // rather than cover its input field.
    onMinimumWidthChanged: if (width < minimumWidth) width = minimumWidth
    minimumHeight: Math.min(limit, 240)
    maximumHeight: limit

    FocusScope {
        id: keys
        anchors.fill: parent
        focus: true
        Keys.onPressed: event => {
            if (event.text === "\u001b" || event.key === Qt.Key_Escape) {
                root.close_requested()
                event.accepted = true
            }
        }

        Column {
            id: blocks
            x: 12
            y: 12
            width: root.width - 24
            spacing: 8
            enabled: !root.inert

            Loader {
                id: header
                objectName: "plugin_header"
                active: root.has_header
                visible: active
                width: blocks.width
                sourceComponent: Text {
                    width: blocks.width
                    text: root.form_title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 14
                    font.weight: 700
                    color: root.pal.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Loader {
                objectName: "plugin_form"
                active: root.form_mode
                visible: active
                width: blocks.width
                height: root.stretch_height
                sourceComponent: PluginForm {
                    globals: root.globals
                    host: root
                }
            }
            Loader {
                active: root.form_mode
                visible: active
                width: blocks.width
                height: 32
                sourceComponent: Item {
                    Row {
                        anchors.right: parent.right
                        spacing: 8
                        DialogButton {
                            objectName: "form_cancel"
                            globals: root.globals
                            text: root.t("cancel")
                            onClicked: root.form_cancelled()
                        }
                        DialogButton {
                            objectName: "form_save"
                            globals: root.globals
                            text: root.t("save")
                            primary: true
                            onClicked: root.form_saved()
                        }
                    }
                }
            }
            Loader {
                id: input_bar
                objectName: "plugin_input_bar"
                active: root.has_input_bar
                visible: active
                width: blocks.width
                height: 32
                sourceComponent: PluginInputBar {
                    globals: root.globals
                    host: root
                }
            }
            Loader {
                objectName: "plugin_groups"
                active: root.has_groups
                visible: active
                width: blocks.width
                height: 108
                sourceComponent: ListBox {
                    globals: root.globals
                    items: root.groups
                    onItem_clicked: id => root.group_clicked(id)
                }
            }
            Loader {
                objectName: "plugin_rows"
                active: !root.form_mode
                visible: active
                width: blocks.width
                height: root.stretch_height
                sourceComponent: ListBox {
                    globals: root.globals
                    items: root.rows
                    placeholder: root.t("plugin_no_rows")
                    onItem_clicked: id => root.row_clicked(id)
                }
            }
            Loader {
                id: footer
                objectName: "plugin_status"
                active: root.has_footer
                visible: active
                width: blocks.width
                sourceComponent: Text {
                    width: blocks.width
                    text: root.status
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: "#888888"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }

    // While the plugin is away the window swallows the pointer and looks unavailable.
    MouseArea {
        objectName: "plugin_inert_veil"
        visible: root.inert
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
        Rectangle {
            anchors.fill: parent
            color: root.pal.dark ? "#73000000" : "#2e000000"
        }
    }
}
