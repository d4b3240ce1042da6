// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 1 6 L 9 6 L 9 9 L 4 9 L 4 11 L 9 11 L 9 14 L 1 14 Z M 11 6 L 19 6 L 19 14 L 11 14 L 11 11 L 16 11 L 16 9 L 11 9 Z"
}
