// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 2 4 L 18 4 L 18 6 L 2 6 Z M 2 9 L 18 9 L 18 11 L 2 11 Z M 2 14 L 18 14 L 18 16 L 2 16 Z M 12 2 L 16 2 L 16 8 L 12 8 Z M 5 7 L 9 7 L 9 13 L 5 13 Z M 12 12 L 16 12 L 16 18 L 12 18 Z"
}
