// A rectangle icon in one colour that its host binds.
import QtQuick

Item {
    id: icon
    property color color: "transparent"
    width: 16
    height: 16

    Rectangle {
        x: 2
        y: 1
        width: 12
        height: 14
        radius: 2
        color: "transparent"
        border.width: 1.5
        border.color: icon.color
    }
    Rectangle {
        x: 5
        y: 5
        width: 6
        height: 1.5
        color: icon.color
    }
    Rectangle {
        x: 5
        y: 8
        width: 6
        height: 1.5
        color: icon.color
    }
    Rectangle {
        x: 5
        y: 11
        width: 4
        height: 1.5
        color: icon.color
    }
}
