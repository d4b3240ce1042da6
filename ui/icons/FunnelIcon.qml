// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 2 3 L 18 3 L 12 10 L 12 17 L 8 15 L 8 10 Z"
}
