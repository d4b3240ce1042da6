// The expand control of a folder row: pointing right while collapsed (left in a
// mirrored row, towards its entries), down while expanded.
import QtQuick
import Ferrowisp.Ui

PathShape {
    property bool expanded: false
    property bool mirrored: false
    width: 14
    height: 14
    view_box: 14
    commands: expanded ? "M 3.5 5.5 L 10.5 5.5 L 7 10 Z" : mirrored ? "M 8.5 3.5 L 4 7 L 8.5 10.5 Z"
                                                                : "M 5.5 3.5 L 10 7 L 5.5 10.5 Z"
}
