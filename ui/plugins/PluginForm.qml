// The form area of a plugin window: a scroll area holding one row per field of
// the window's `fields`, 10 px apart; it scrolls when the rows are taller than
// the room the window gives it. It only arranges: the rows' editors write the
// values back into `fields`.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Flickable {
    id: form
    required property SharedGlobals globals
    required property var host

    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight
    boundsBehavior: Flickable.StopAtBounds
    interactive: contentHeight > height
    readonly property bool overflows: contentHeight > height
    // Without a bar nobody would see that more fields wait below; the rows keep clear of it.
    ScrollBar.vertical: ScrollBar {
        policy: form.overflows ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    Column {
        id: column
        width: form.width - (form.overflows ? 14 : 0)
        spacing: 10
        Repeater {
            model: form.host.fields
            delegate: PluginFieldRow {
                width: column.width
                globals: form.globals
                host: form.host
            }
        }
    }
}
