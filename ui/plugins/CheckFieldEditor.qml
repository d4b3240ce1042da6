// A form field of kind "check": a check box with the field's label, ticked
// while the value is not empty; a toggle writes "1" or the empty text.
import QtQuick
import Ferrowisp.Ui

DialogCheckBox {
    id: editor
    required property var host
    required property var field
    required property int index

    objectName: "check_editor"
    text: field.label
    checked: field.value !== ""
    onToggled: on => {
        editor.host.fields.set_value(editor.index, on ? "1" : "")
        // The toggle set the box itself; from now on it follows the value again.
        editor.checked = Qt.binding(() => editor.field.value !== "")
    }
}
