// The name cell of a file-tree row: indentation guides, a folder's chevron and
// glyph or a file's kind glyph (0 other ... 9 code), and the name, bold for
// folders. Everything follows the one colour its host binds. A host that
// places something between the chevron and the glyph (an include box) moves
// the glyph and the name by `glyph_offset`.
import QtQuick
import Ferrowisp.Ui

Item {
    id: cell
    required property SharedGlobals globals
    property int depth: 0
    property int guides: 0
    property bool last: false
    property bool is_folder: false
    property bool expanded: false
    property int kind: 0
    property string name
    property color color: globals.palette.foreground
    property real glyph_offset: 0
    readonly property color guide_color: globals.palette.mix(color, globals.palette.dark ? "#1c1c1c" : "#fafafa", 0.55)
    readonly property color glyph_color: globals.palette.mix(color, globals.palette.background, 0.25)
    readonly property real indent: depth * 16
    // Guides, chevron, glyph and name from the line's start.
    Mirror.children: LayoutMirroring.enabled

    TreeGuides {
        x: 6
        mirrored: cell.Mirror.children
        width: cell.indent
        height: cell.height
        depth: cell.depth
        mask: cell.guides
        last: cell.last
        line_color: cell.guide_color
    }
    ChevronIcon {
        visible: cell.is_folder
        mirrored: cell.Mirror.children
        x: cell.indent + 6
        y: (cell.height - 14) / 2
        expanded: cell.expanded
        color: cell.color
    }
    Item {
        id: glyph
        x: cell.indent + 20 + cell.glyph_offset
        y: (cell.height - 16) / 2
        width: 16
        height: 16
        readonly property color c: cell.glyph_color
        readonly property bool paper: !cell.is_folder && (cell.kind === 0 || cell.kind === 6)

        // folder
        Rectangle { visible: cell.is_folder; x: 1; y: 3; width: 7; height: 2.5; radius: 1; color: glyph.c }
        Rectangle {
            visible: cell.is_folder; x: 1; y: 5; width: 14; height: 8.5; radius: 1.5
            color: "transparent"; border.width: 1.5; border.color: glyph.c
        }
        // generic and document: the page with its folded corner
        PathShape {
            visible: glyph.paper; anchors.fill: parent; view_box: 16; stroke_width: 1.5; stroke_color: glyph.c
            commands: "M 3.5 2 L 9.5 2 L 12.5 5 L 12.5 14 L 3.5 14 Z M 9.5 2 L 9.5 5 L 12.5 5"
        }
        Rectangle { visible: !cell.is_folder && cell.kind === 6; x: 5.4; y: 7.4; width: 5.4; height: 1.2; color: glyph.c }
        Rectangle { visible: !cell.is_folder && cell.kind === 6; x: 5.4; y: 10; width: 5.4; height: 1.2; color: glyph.c }
        // video, image and subtitle share the frame
        Rectangle {
            visible: !cell.is_folder && (cell.kind === 1 || cell.kind === 3 || cell.kind === 7)
            x: 2; y: 3.5; width: 12; height: 9; radius: 2
            color: "transparent"; border.width: 1.5; border.color: glyph.c
        }
        PathShape {
            visible: !cell.is_folder && cell.kind === 1; anchors.fill: parent; view_box: 16; color: glyph.c
            commands: "M 6.3 6 L 10.3 8 L 6.3 10 Z"
        }
        // audio
        Rectangle { visible: !cell.is_folder && cell.kind === 2; x: 2.9; y: 9.1; width: 5; height: 5; radius: 2.5; color: glyph.c }
        Rectangle { visible: !cell.is_folder && cell.kind === 2; x: 7.2; y: 3.2; width: 1.5; height: 8.4; color: glyph.c }
        PathShape {
            visible: !cell.is_folder && cell.kind === 2; anchors.fill: parent; view_box: 16; color: glyph.c
            commands: "M 7.2 3.2 L 12.4 4.6 L 12.4 6.4 L 7.2 5 Z"
        }
        // image
        Rectangle { visible: !cell.is_folder && cell.kind === 3; x: 4.3; y: 5.3; width: 2.6; height: 2.6; radius: 1.3; color: glyph.c }
        PathShape {
            visible: !cell.is_folder && cell.kind === 3; anchors.fill: parent; view_box: 16; color: glyph.c
            commands: "M 3.2 12 L 6.6 8.2 L 8.8 10.4 L 10.6 8.6 L 13 12 Z"
        }
        // archive
        Rectangle {
            visible: !cell.is_folder && cell.kind === 4; x: 2.5; y: 2.5; width: 11; height: 11; radius: 1.5
            color: "transparent"; border.width: 1.5; border.color: glyph.c
        }
        Rectangle { visible: !cell.is_folder && cell.kind === 4; x: 2.5; y: 5.85; width: 11; height: 1.5; color: glyph.c }
        Rectangle { visible: !cell.is_folder && cell.kind === 4; x: 6.7; y: 5.1; width: 2.6; height: 3.2; color: glyph.c }
        // disc image
        Rectangle {
            visible: !cell.is_folder && cell.kind === 5; x: 2.2; y: 2.2; width: 11.6; height: 11.6; radius: 5.8
            color: "transparent"; border.width: 1.5; border.color: glyph.c
        }
        Rectangle { visible: !cell.is_folder && cell.kind === 5; x: 6.3; y: 6.3; width: 3.4; height: 3.4; radius: 1.7; color: glyph.c }
        // subtitle
        Rectangle { visible: !cell.is_folder && cell.kind === 7; x: 4.2; y: 9; width: 5.2; height: 1.4; color: glyph.c }
        Rectangle { visible: !cell.is_folder && cell.kind === 7; x: 10.2; y: 9; width: 2.4; height: 1.4; color: glyph.c }
        // program
        Rectangle {
            visible: !cell.is_folder && cell.kind === 8; x: 2; y: 3; width: 12; height: 10; radius: 2
            color: "transparent"; border.width: 1.5; border.color: glyph.c
        }
        Rectangle { visible: !cell.is_folder && cell.kind === 8; x: 2; y: 3; width: 12; height: 3.2; color: glyph.c }
        // code
        PathShape {
            visible: !cell.is_folder && cell.kind === 9; anchors.fill: parent; view_box: 16; stroke_width: 1.5
            stroke_color: glyph.c
            commands: "M 6.2 3.6 L 2.6 8 L 6.2 12.4 M 9.8 3.6 L 13.4 8 L 9.8 12.4"
        }
    }
    Text {
        horizontalAlignment: Text.AlignLeft
        x: cell.indent + 40 + cell.glyph_offset
        width: cell.width - (cell.indent + 40 + cell.glyph_offset) - 6
        height: cell.height
        text: cell.name
        textFormat: Text.PlainText
        font.pixelSize: 12
        font.weight: cell.is_folder ? Font.Bold : Font.Normal
        color: cell.color
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: cell.name
    }
}
