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
        radius: 2
        color: icon.color
    }
}
