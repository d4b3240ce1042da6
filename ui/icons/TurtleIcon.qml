// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 18
    height: 18
    view_box: 24
    commands: "M 4 14 L 7 8 L 15 8 L 18 14 Z M 18 11 L 22 10 L 22 13 L 18 13 Z M 5 15 L 8 15 L 8 18 L 5 18 Z M 14 15 L 17 15 L 17 18 L 14 18 Z"
}
