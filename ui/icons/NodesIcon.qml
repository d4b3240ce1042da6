// A path icon in one colour that its host binds (transparent until it does).
import QtQuick
import Ferrowisp.Ui

PathShape {
    width: 20
    height: 20
    view_box: 20
    commands: "M 7.5 7.5 L 12.5 7.5 L 12.5 12.5 L 7.5 12.5 Z M 0 0 L 4.5 0 L 4.5 4.5 L 0 4.5 Z M 15.5 0 L 20 0 L 20 4.5 L 15.5 4.5 Z M 0 15.5 L 4.5 15.5 L 4.5 20 L 0 20 Z M 15.5 15.5 L 20 15.5 L 20 20 L 15.5 20 Z"
}
