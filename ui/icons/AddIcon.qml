// A rectangle icon in one colour that its host binds.
import QtQuick

Item {
    id: icon
    property color color: "transparent"
    width: 20
    height: 20

    Rectangle {
        x: 2
        y: 2
        width: 16
        height: 16
        radius: 8
        color: "transparent"
        border.width: 2
        border.color: icon.color
    }
    Rectangle {
        x: 6
        y: 9
        width: 8
        height: 2
        color: icon.color
    }
    Rectangle {
        x: 9
        y: 6
        width: 2
        height: 8
        color: icon.color
    }
}
