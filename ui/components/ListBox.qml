// A framed, scrollable list of entries (a list model with the roles id, title,
// subtitle and selected), or a centred grey message while it is empty. A click
// reports the entry's id; the selection is the host's.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Rectangle {
    id: box
    required property SharedGlobals globals
    property var items: null
    property string placeholder
    signal item_clicked(string id)
    readonly property int count: entries.count

    radius: 4
    border.width: 1
    border.color: globals.palette.border
    color: globals.palette.control

    Text {
        anchors.centerIn: parent
        visible: entries.count === 0
        text: box.placeholder
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: box.globals.palette.secondary_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ListView {
        id: entries
        anchors.fill: parent
        anchors.margins: 1
        visible: count > 0
        clip: true
        model: box.items
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Accessible.role: Accessible.List
        delegate: Rectangle {
            id: entry
            required property var model
            width: ListView.view.width
            height: model.subtitle !== "" ? 46 : 30
            color: model.selected ? box.globals.palette.with_alpha(box.globals.palette.accent, 0.3)
                                  : (area.containsMouse ? box.globals.palette.with_alpha(box.globals.palette.background, 0.6)
                                                        : "transparent")
            MouseArea {
                id: area
                anchors.fill: parent
                hoverEnabled: true
                onClicked: box.item_clicked(entry.model.id)
            }
            Column {
                x: 10
                y: 5
                width: entry.width - 20
                spacing: 2
                Text {
                    width: parent.width
                    text: entry.model.title
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.weight: entry.model.selected ? Font.Bold : Font.Normal
                    color: box.globals.palette.foreground
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    width: parent.width
                    visible: text !== ""
                    text: entry.model.subtitle
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: box.globals.palette.secondary_text
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
}
