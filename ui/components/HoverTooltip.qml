// The tooltip pattern of every explained element: after the pointer has rested
// 500 ms on the host, a popup with the text opens 8 px below the pointer (above
// it where the window ends); it closes when the pointer leaves, never on a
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
            popup.x = hover.point.position.x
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
