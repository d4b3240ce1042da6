// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 4 9 L 16 9 L 16 18 L 4 18 Z M 6 9 L 6 6 L 8 4 L 12 4 L 14 6 L 14 9 L 12 9 L 12 6.5 L 11 5.5 L 9 5.5 L 8 6.5 L 8 9 Z"
}
