// The context menu of a tracker in the Trackers page: edit its URL in place,
// or remove it (the controller asks first when the settings say so). Both act
// on the tracker pressed last (the panel's `selected_tracker_url`). Made
// afresh for every opening.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Popup {
    id: menu
    required property SharedGlobals globals
    required property var panel
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }
    function choose(raise) {
        raise()
        menu.close()
    }

    width: Math.max(edit_row.preferred_width, remove_row.preferred_width) + 8
    height: 56
    padding: 0
    margins: 0
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    background: MenuFrame { globals: menu.globals }

    contentItem: Item {
        MenuRow {
            id: edit_row
            objectName: "edit_tracker_row"
            x: 4; y: 4; width: menu.width - 8; globals: menu.globals
            label: menu.t("edit_tracker")
            onClicked: menu.choose(() => menu.panel.edit_tracker_clicked())
        }
        MenuRow {
            id: remove_row
            objectName: "remove_tracker_row"
            x: 4; y: 28; width: menu.width - 8; globals: menu.globals
            label: menu.t("remove_tracker")
            onClicked: menu.choose(() => menu.panel.remove_tracker_clicked())
        }
    }
}
