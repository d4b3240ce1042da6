// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 3 3 L 12 3 L 12 6 L 16 6 L 16 11 L 12 11 L 12 17 L 3 17 Z"
}
