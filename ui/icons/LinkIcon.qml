// A rectangle icon in one colour that its host binds.
import QtQuick

Item {
    id: icon
    property color color: "transparent"
    width: 20
    height: 20

    Rectangle {
        x: 0
        y: 2
        width: 13
        height: 9
        radius: 4.5
        color: "transparent"
        border.width: 2
        border.color: icon.color
    }
    Rectangle {
        x: 7
        y: 9
        width: 13
        height: 9
        radius: 4.5
        color: "transparent"
        border.width: 2
        border.color: icon.color
    }
    Rectangle {
        x: 8.5
        y: 8
        width: 3
        height: 4
        color: icon.color
    }
}
