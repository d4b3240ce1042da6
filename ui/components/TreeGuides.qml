// The indentation guides of a file-tree row: one 16 px column per level, a
// through line where an ancestor has later siblings, and at the row's own level
// the elbow towards the entry (without its lower half for a last child).
// One shape of 1 px bars rather than an item per level: a reused row whose
// depth changes would otherwise rebuild its levels, and while scrolling a long
// tree those rebuilt items kept the script heap growing until its collections
// stalled frames.
import QtQuick
import Ferrowisp.Ui

PathShape {
    id: guides
    property int depth: 0
    property int mask: 0
    property bool last: false
    property color line_color: "transparent"
    // Drawn for a mirrored row: the elbows point left, towards its entry.
    property bool mirrored: false

    visible: depth > 0
    stretch: true
    view_box: Math.max(1, width)
    view_box_height: Math.max(1, height)
    color: line_color
    commands: {
        const h = height
        const half = h / 2
        const w_all = width
        const bar = (left, y, w, b) => {
            const x = mirrored ? w_all - left - w : left
            return "M " + x + " " + y + " L " + (x + w) + " " + y + " L " + (x + w) + " " + b + " L " + x + " " + b + " Z "
        }
        let out = ""
        for (let level = 0; level < depth - 1; ++level) {
            if (((mask >>> level) & 1) === 1) {
                out += bar(level * 16 + 7, 0, 1, h)
            }
        }
        if (depth > 0) {
            const x = (depth - 1) * 16 + 7
            out += bar(x, 0, 1, last ? half : h)
            out += bar(x + 1, half, 8, half + 1)
        }
        return out
    }
}
