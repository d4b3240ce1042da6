// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 2 3 L 18 3 L 18 6 L 2 6 Z M 2 8.5 L 18 8.5 L 18 11.5 L 2 11.5 Z M 2 14 L 18 14 L 18 17 L 2 17 Z"
}
