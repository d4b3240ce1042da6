// A rectangle icon in one colour that its host binds.
import QtQuick

Item {
    id: icon
    property color color: "transparent"
    width: 16
    height: 16

    Rectangle {
        x: 1
        y: 8
        width: 3
        height: 7
        color: icon.color
    }
    Rectangle {
        x: 6
        y: 4
        width: 3
        height: 11
        color: icon.color
    }
    Rectangle {
        x: 11
        y: 1
        width: 3
        height: 14
        color: icon.color
    }
}
