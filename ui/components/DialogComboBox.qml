// A drop-down of the dialogs over a list of texts: at least 160 px wide and
// 32 px high, a chevron, the list of choices in a popup under it, greyed while
// it is disabled. A host binds `currentIndex` and writes its own property back
// from `activated`. Space, Return and the arrow keys work as the toolkit's
// drop-down has them. Index -1 shows nothing chosen.
import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Ferrowisp.Ui

T.ComboBox {
    id: box
    required property SharedGlobals globals
    readonly property WindowPalette pal: globals.palette

    implicitWidth: 160
    implicitHeight: 32
    leftPadding: 8
    rightPadding: 28
    font.pixelSize: 13
    opacity: enabled ? 1 : 0.5
    focusPolicy: Qt.StrongFocus
    // The chevron at the end of the line, the text from its start.
    Mirror.children: LayoutMirroring.enabled
    Accessible.role: Accessible.ComboBox
    Accessible.name: displayText

    background: Rectangle {
        radius: 4
        color: box.hovered && box.enabled ? box.pal.mix(box.pal.control, box.pal.foreground, 0.92) : box.pal.control
        border.width: box.visualFocus || box.activeFocus ? 2 : 1
        border.color: box.visualFocus || box.activeFocus ? box.pal.accent : box.pal.border
    }
    contentItem: Text {
        leftPadding: 0
        rightPadding: 0
        text: box.displayText
        textFormat: Text.PlainText
        font: box.font
        color: box.pal.foreground
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
    indicator: ChevronIcon {
        x: box.width - 22
        y: (box.height - height) / 2
        expanded: true
        color: box.pal.foreground
    }
    delegate: T.ItemDelegate {
        id: choice
        required property int index
        required property var modelData
        width: ListView.view ? ListView.view.width : box.width
        implicitHeight: 28
        leftPadding: 8
        rightPadding: 8
        highlighted: box.highlightedIndex === index
        contentItem: Text {
            text: choice.modelData
            textFormat: Text.PlainText
            font: box.font
            color: choice.highlighted ? "#ffffff" : box.pal.foreground
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: choice.highlighted ? box.pal.selection : "transparent"
            radius: 3
        }
    }
    popup: T.Popup {
        y: box.height + 2
        width: box.width
        implicitHeight: Math.min(contentItem.implicitHeight + 8, 320)
        padding: 4
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: box.popup.visible ? box.delegateModel : null
            currentIndex: box.highlightedIndex
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
        }
        background: Rectangle {
            radius: 4
            color: box.pal.control
            border.width: 1
            border.color: box.pal.border
        }
    }
}
