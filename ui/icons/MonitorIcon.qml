// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 1 3 L 19 3 L 19 14 L 1 14 Z M 3 5 L 3 12 L 17 12 L 17 5 Z M 7 16 L 13 16 L 13 18 L 7 18 Z"
}
