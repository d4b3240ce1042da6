// A rectangle icon in one colour that its host binds.
import QtQuick

Item {
    id: icon
    property color color: "transparent"
    width: 20
    height: 20

    Rectangle {
        x: 7
        y: 2
        width: 6
        height: 2
        color: icon.color
    }
    Rectangle {
        x: 2.5
        y: 5
        width: 15
        height: 2
        color: icon.color
    }
    Rectangle {
        x: 4
        y: 8
        width: 12
        height: 10
        radius: 2
        color: "transparent"
        border.width: 2
        border.color: icon.color
    }
    Rectangle {
        x: 8
        y: 10.5
        width: 1.5
        height: 5
        color: icon.color
    }
    Rectangle {
        x: 10.5
        y: 10.5
        width: 1.5
        height: 5
        color: icon.color
    }
}
