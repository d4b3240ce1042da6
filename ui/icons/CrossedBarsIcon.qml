// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 2 2 L 18 2 L 18 6 L 2 6 Z M 2 8 L 18 8 L 18 12 L 2 12 Z M 2 14 L 18 14 L 18 18 L 2 18 Z M 8 0 L 12 0 L 12 20 L 8 20 Z"
}
