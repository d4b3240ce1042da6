// One tab of the Preferences page strip: 28 px high, its icon (16 px) and its
// label; the selected one on the window's background in bold with the icon
// and a 2 px underline in the accent colour, a hovered one on the control
// colour, the others plain, label and icon in the muted colour. A click
// selects the tab's page and gives it the focus. The selected tab is the strip's one stop of the Tab
// chain, ringed in the accent colour while it has the focus; Left and Right
// (Home and End) select the tab beside it (the first, the last).
import QtQuick
import Ferrowisp.Ui

Item {
    id: tab
    required property SharedGlobals globals
    required property string label
    required property int page
    required property int current_page
    required property Component icon
    readonly property bool selected: current_page === page
    readonly property WindowPalette pal: globals.palette
    readonly property color muted: pal.mix(pal.foreground, pal.background, 0.85)
    signal clicked()
    // A key asks for the tab `delta` places along the strip (Home and End: to its ends).
    signal step(int delta)

    // While it still has the focus it stays in the chain (a focused item cannot leave it).
    activeFocusOnTab: selected || activeFocus
    Accessible.role: Accessible.PageTab
    Accessible.name: label
    Accessible.selected: selected
    Accessible.onPressAction: tab.clicked()
    // The strip runs the line's way: leftwards in a mirrored window.
    Keys.onLeftPressed: tab.step(tab.LayoutMirroring.enabled ? 1 : -1)
    Keys.onRightPressed: tab.step(tab.LayoutMirroring.enabled ? -1 : 1)
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Home || event.key === Qt.Key_End) {
            tab.step(event.key === Qt.Key_Home ? -1000 : 1000)
            event.accepted = true
        }
    }

    implicitWidth: 10 + 16 + 6 + caption.implicitWidth + 12
    implicitHeight: 28
    // The icon before the label in the line's direction.
    Mirror.children: LayoutMirroring.enabled

    // Rounded at the top only: the square lower half covers the lower corners.
    Rectangle {
        anchors.fill: parent
        radius: 5
        color: tab.selected ? tab.pal.background : (area.containsMouse ? tab.pal.control : "transparent")
        Rectangle {
            y: parent.height / 2
            width: parent.width
            height: parent.height / 2
            color: parent.color
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tab.clicked()
    }
    Loader {
        x: 10
        y: 6
        width: 16
        height: 16
        sourceComponent: tab.icon
        onLoaded: {
            item.width = 16
            item.height = 16
            item.color = Qt.binding(() => tab.selected ? tab.pal.accent : tab.muted)
        }
    }
    Text {
        id: caption
        x: 32
        height: tab.height
        text: tab.label
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 13
        font.weight: tab.selected ? Font.Bold : Font.Normal
        color: tab.selected ? tab.pal.foreground : tab.muted
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Rectangle {
        objectName: "focus_ring"
        visible: tab.activeFocus
        anchors.fill: parent
        radius: 5
        color: "transparent"
        border.width: 2
        border.color: tab.pal.accent
    }
    Rectangle {
        visible: tab.selected
        y: 26
        width: tab.width
        height: 2
        color: tab.pal.accent
    }
}
