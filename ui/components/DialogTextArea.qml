// A multi-line text input of the dialogs: the standard text area in a scroll
// view inside a frame of the window's palette. It shows plain text; long lines
// scroll sideways unless `wrap` is set; Tab and Shift+Tab move the keyboard
// focus on instead of typing a tab, which no list of addresses wants. Giving
// the box the focus gives it to the text area.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

FocusScope {
    id: box
    required property SharedGlobals globals
    property alias text: area.text
    property alias placeholder_text: area.placeholderText
    property bool wrap: false
    // The text area itself, for tests.
    readonly property alias input: area

    Rectangle {
        anchors.fill: parent
        radius: 4
        color: box.globals.palette.control
        border.width: area.activeFocus ? 2 : 1
        border.color: area.activeFocus ? box.globals.palette.accent : box.globals.palette.border
    }
    ScrollView {
        id: view
        // A control is a focus scope of its own: without this the focus given
        // to the box would stop here and never reach the text area.
        focus: true
        anchors.fill: parent
        anchors.margins: 2
        clip: true
        ScrollBar.horizontal.policy: box.wrap ? ScrollBar.AlwaysOff : ScrollBar.AsNeeded
        ScrollBar.vertical.policy: ScrollBar.AsNeeded

        TextArea {
            id: area
            focus: true
            textFormat: TextEdit.PlainText
            wrapMode: box.wrap ? TextEdit.Wrap : TextEdit.NoWrap
            selectByMouse: true
            leftPadding: 6
            rightPadding: 6
            topPadding: 5
            bottomPadding: 5
            font.pixelSize: 13
            color: box.globals.palette.foreground
            placeholderTextColor: box.globals.palette.secondary_text
            selectionColor: box.globals.palette.selection
            selectedTextColor: "#ffffff"
            background: null
            Keys.onTabPressed: event => {
                area.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                event.accepted = true
            }
            Keys.onBacktabPressed: event => {
                area.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                event.accepted = true
            }
        }
    }
}
