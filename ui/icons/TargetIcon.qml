// A rectangle icon in one colour that its host binds.
import QtQuick

Item {
    id: icon
    property color color: "transparent"
    width: 16
    height: 16

    Rectangle {
        x: 1
        y: 1
        width: 14
        height: 14
        radius: 7
        color: "transparent"
        border.width: 1.5
        border.color: icon.color
    }
    Rectangle {
        x: 4.5
        y: 4.5
        width: 7
        height: 7
        radius: 3.5
        color: "transparent"
        border.width: 1.5
        border.color: icon.color
    }
    Rectangle {
        x: 6.75
        y: 6.75
        width: 2.5
        height: 2.5
        radius: 1.25
        color: icon.color
    }
}
