// The Database page: whether the settings database is sealed, its key file and
// the note to back it up while it is, the button that seals or unseals it and
// the message of a failed change; then exporting and importing the settings,
// with the outcome of the last transfer. Both act at once, not on OK.
import QtQuick
import Ferrowisp.Ui

PageView {
    id: page
    required property var dialog
    readonly property WindowPalette pal: globals.palette

    component Paragraph: Text {
        width: page.row_width
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 12
        color: page.pal.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Paragraph {
        font.pixelSize: 13
        text: page.dialog.t("database_explain")
    }
    LabelledRow {
        objectName: "database_status"
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("database_status")
        implicitHeight: Math.max(state_text.implicitHeight, 18)
        Text {
            id: state_text
            height: parent.height
            text: page.dialog.t(page.dialog.database_encrypted ? "database_on" : "database_off")
            textFormat: Text.PlainText
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: 13
            color: page.dialog.database_encrypted ? "#3fa34d" : page.pal.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    LabelledRow {
        id: key_row
        objectName: "database_key_path"
        visible: page.dialog.database_encrypted
        width: page.row_width
        globals: page.globals
        caption: page.dialog.t("database_key_file")
        implicitHeight: Math.max(key_text.implicitHeight, 18)
        Text {
            id: key_text
            horizontalAlignment: Text.AlignLeft
            width: key_row.controls_width
            text: page.dialog.database_key_path
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            font.pixelSize: 12
            color: page.pal.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Paragraph {
        visible: page.dialog.database_encrypted
        text: page.dialog.t("database_backup_key")
    }
    Item {
        width: page.row_width
        height: encryption.height
        Mirror.children: LayoutMirroring.enabled
        DialogButton {
            id: encryption
            objectName: "set_database_encryption"
            globals: page.globals
            primary: !page.dialog.database_encrypted
            text: page.dialog.t(page.dialog.database_encrypted ? "database_decrypt" : "database_encrypt")
            onClicked: page.dialog.set_database_encryption(!page.dialog.database_encrypted)
        }
    }
    Paragraph {
        objectName: "database_message"
        visible: text !== ""
        text: page.dialog.database_message
        color: "#f2705f"
    }
    Item { width: 1; height: 8 }
    Rectangle {
        width: page.row_width
        height: 1
        color: page.pal.border
    }
    Text {
        text: page.dialog.t("settings_transfer")
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.Bold
        color: page.pal.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Paragraph {
        text: page.dialog.t("settings_transfer_explain")
    }
    Row {
        spacing: 8
        DialogButton {
            objectName: "export_settings"
            globals: page.globals
            text: page.dialog.t("export_settings")
            onClicked: page.dialog.export_settings()
        }
        DialogButton {
            objectName: "import_settings"
            globals: page.globals
            text: page.dialog.t("import_settings")
            onClicked: page.dialog.import_settings()
        }
    }
    Paragraph {
        objectName: "transfer_message"
        visible: text !== ""
        text: page.dialog.transfer_message
        color: page.dialog.transfer_failed ? "#f2705f" : page.pal.foreground
    }
}
