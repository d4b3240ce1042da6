// The indentation guides of a file-tree row: one 16 px column per level, a
// through line where an ancestor has later siblings, and at the row's own level
// the elbow towards the entry (without its lower half for a last child).
import QtQuick

Item {
    id: guides
    property int depth: 0
    property int mask: 0
    property bool last: false
    property color line_color: "transparent"

    Repeater {
        model: Math.max(0, guides.depth)
        delegate: Item {
            id: level
            required property int index
            x: index * 16
            width: 16
            height: guides.height
            Rectangle {
                visible: level.index < guides.depth - 1 && ((guides.mask >>> level.index) & 1) === 1
                x: 7
                width: 1
                height: level.height
                color: guides.line_color
            }
            Item {
                visible: level.index === guides.depth - 1
                anchors.fill: parent
                Rectangle {
                    x: 7
                    width: 1
                    height: level.height / 2
                    color: guides.line_color
                }
                Rectangle {
                    x: 7
                    y: level.height / 2
                    width: 9
                    height: 1
                    color: guides.line_color
                }
                Rectangle {
                    visible: !guides.last
                    x: 7
                    y: level.height / 2
                    width: 1
                    height: level.height / 2
                    color: guides.line_color
                }
            }
        }
    }
}
