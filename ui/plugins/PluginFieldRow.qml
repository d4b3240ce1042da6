// One field of a plugin's form: its label (a check box carries its own), the
// one editor its kind asks for ("check", "choice", "file", else a text box;
// "number" makes the text box numeric) and its hint, 3 px apart. The kind is
// compared exactly, letter case included.
import QtQuick
import Ferrowisp.Ui

Column {
    id: row
    required property SharedGlobals globals
    required property var host
    required property var model
    required property int index
    readonly property string kind: model.kind

    spacing: 3

    Text {
        objectName: "field_label"
        visible: row.kind !== "check"
        width: row.width
        text: row.model.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: 12
        color: row.globals.palette.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Loader {
        width: row.width
        sourceComponent: row.kind === "check" ? check_editor
                         : row.kind === "choice" ? choice_editor
                         : row.kind === "file" ? file_editor : text_editor
    }
    Text {
        objectName: "field_hint"
        visible: row.model.hint !== ""
        width: row.width
        text: row.model.hint
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 11
        color: "#888888"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Component {
        id: check_editor
        CheckFieldEditor { globals: row.globals; host: row.host; field: row.model; index: row.index }
    }
    Component {
        id: choice_editor
        ChoiceFieldEditor { globals: row.globals; host: row.host; field: row.model; index: row.index }
    }
    Component {
        id: file_editor
        FileFieldEditor { globals: row.globals; host: row.host; field: row.model; index: row.index }
    }
    Component {
        id: text_editor
        TextFieldEditor { globals: row.globals; host: row.host; field: row.model; index: row.index }
    }
}
