// The tooltip pattern of every explained element: after the pointer has rested
// 500 ms on the host, a popup with the text opens 8 px below the pointer (above
// it where the window ends, and left of it where the window's right edge would
// cut it); it closes when the pointer leaves, never on a
// click. Place it over the element it explains; it takes no pointer input away
// from what lies below.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Item {
    id: tip
    required property SharedGlobals globals
    property string text
    property bool wide: false
    readonly property bool shown: popup.opened
    anchors.fill: parent

    HoverHandler {
        id: hover
        onHoveredChanged: {
            if (hovered) {
                delay.restart()
            } else {
                delay.stop()
                popup.close()
            }
        }
    }
    Timer {
        id: delay
        interval: 500
        onTriggered: {
            popup.close()
            // At the pointer, moved left as far as it takes to end 4 px inside the
            // window (a long value at the window's right edge).
            const window_width = tip.Window.window ? tip.Window.window.width : 0
            const left = tip.mapToItem(null, 0, 0).x
            popup.x = window_width > 0
                    ? Math.max(4 - left, Math.min(hover.point.position.x, window_width - 4 - left - popup.implicitWidth))
                    : hover.point.position.x
            // Below the pointer, or above it where the window ends (the status bar's tooltips).
            const below = hover.point.position.y + 8
            const bottom = tip.mapToItem(null, 0, below).y + popup.implicitHeight
            popup.y = tip.Window.window && bottom > tip.Window.window.height
                    ? hover.point.position.y - 8 - popup.implicitHeight : below
            popup.open()
        }
    }
    Popup {
        id: popup
        padding: 0
        closePolicy: Popup.NoAutoClose
        background: null
        contentItem: TooltipBubble {
            globals: tip.globals
            text: tip.text
            wide: tip.wide
        }
    }
}
