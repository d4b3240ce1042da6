// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 5.5 1 L 8 1 L 8 5 L 5.5 5 Z M 12 1 L 14.5 1 L 14.5 5 L 12 5 Z M 3 6 L 17 6 L 17 11 L 13 11 L 13 19 L 7 19 L 7 11 L 3 11 Z"
}
