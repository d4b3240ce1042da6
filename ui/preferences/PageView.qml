// The scroll view of a settings page: the page's column of rows, 12 px in from
// the left, 28 px from the right, 12 px from the top and the bottom, 10 px
// between rows (a hidden row takes no room). The window takes the page's
// height, so the page scrolls only where the screen cannot hold it; then the
// control that takes the keyboard focus is scrolled into view.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Flickable {
    id: view
    required property SharedGlobals globals
    default property alias rows: column.data
    // The height the page asks for, and the width of its rows.
    readonly property real content_height: column.implicitHeight + 24
    readonly property real row_width: width - 40

    contentWidth: width
    // The page's margins and its scroll bar's side mirrored.
    Mirror.children: LayoutMirroring.enabled
    contentHeight: Math.max(height, content_height)
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    interactive: contentHeight > height
    ScrollBar.vertical: ScrollBar {
        // Always shown while the page does not fit, so that the rows below are seen to exist.
        policy: view.content_height > view.height + 0.5 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    function reveal(item) {
        if (!item || !view.visible || view.contentHeight <= view.height) {
            return
        }
        let inside = item
        while (inside && inside !== column) {
            inside = inside.parent
        }
        if (!inside) {
            return
        }
        const top = item.mapToItem(view.contentItem, 0, 0).y
        const bottom = top + item.height
        if (top < view.contentY) {
            view.contentY = Math.max(0, top - 12)
        } else if (bottom > view.contentY + view.height) {
            view.contentY = Math.min(view.contentHeight - view.height, bottom - view.height + 12)
        }
    }
    Connections {
        target: view.Window.window
        function onActiveFocusItemChanged() { view.reveal(view.Window.window.activeFocusItem) }
    }

    Column {
        id: column
        x: 12
        y: 12
        width: view.row_width
        spacing: 10
        // A row narrower than the page begins where a line does.
        Mirror.children: LayoutMirroring.enabled
    }
}
