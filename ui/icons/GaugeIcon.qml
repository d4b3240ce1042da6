// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 2 15 L 4 9 L 7 6 L 13 6 L 16 9 L 18 15 L 15 15 L 13 10 L 7 10 L 5 15 Z M 9 15 L 14 11 L 15 12 L 11 16 Z"
}
