// A rectangle icon in one colour that its host binds.
import QtQuick

Item {
    id: icon
    property color color: "transparent"
    width: 16
    height: 16

    Rectangle {
        x: 2
        y: 2
        width: 5
        height: 5
        radius: 2.5
        color: icon.color
    }
    Rectangle {
        x: 0.5
        y: 8
        width: 8
        height: 6
        radius: 3
        color: icon.color
    }
    Rectangle {
        x: 9
        y: 3.5
        width: 4
        height: 4
        radius: 2
        color: icon.color
    }
    Rectangle {
        x: 8
        y: 9
        width: 7.5
        height: 5
        radius: 2.5
        color: icon.color
    }
}
