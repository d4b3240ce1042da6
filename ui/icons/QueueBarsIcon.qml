// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 2 3 L 18 3 L 18 6 L 2 6 Z M 2 8 L 14 8 L 14 11 L 2 11 Z M 2 13 L 10 13 L 10 16 L 2 16 Z"
}
