// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 8 2 L 12 2 L 12 9 L 16 9 L 10 15 L 4 9 L 8 9 Z M 2 16 L 18 16 L 18 18 L 2 18 Z"
}
