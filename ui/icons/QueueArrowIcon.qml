// The queue arrows: a head pointing up or down (`down`), its shaft, and the end
// bar (`end_bar`) of the top and bottom moves.
import QtQuick
import Ferrowisp.Ui

Item {
    id: icon
    property color color: "transparent"
    property bool down: false
    property bool end_bar: false
    width: 20
    height: 20

    Loader {
        active: icon.end_bar
        sourceComponent: Rectangle {
            x: 4
            y: icon.down ? 17.5 : 1
            width: 12
            height: 2
            color: icon.color
        }
    }
    PathShape {
        width: 20
        height: 20
        view_box: 20
        color: icon.color
        commands: icon.down ? "M 4 9 L 16 9 L 10 16 Z" : "M 4 11 L 16 11 L 10 4 Z"
    }
    Rectangle {
        x: 9
        y: icon.down ? 4 : 11
        width: 2
        height: 5
        color: icon.color
    }
}
