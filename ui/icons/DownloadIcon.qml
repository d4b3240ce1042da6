// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 7.5 2 L 12.5 2 L 12.5 10 L 17 10 L 10 18 L 3 10 L 7.5 10 Z"
}
