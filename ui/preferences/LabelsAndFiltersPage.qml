// The Labels and filters page: beside each other the labels (a list of names,
// the name and save path of the one being edited or a new one, Delete and
// Save) and the saved filters (a list, name and expression, the note while
// the expression does not parse, Delete and Save); under a line, the tags (a
// new tag's name with Add, the tags with Delete). Everything here is stored at
// once by its buttons, not by OK. The page scrolls only where the screen
// cannot hold it (its scroll bar then takes room of its own), and the control
// that takes the keyboard focus is scrolled into view. A list takes the focus
// while it holds names: Up and Down choose the row above or below.
import QtQuick
import QtQuick.Controls
import Ferrowisp.Ui

Flickable {
    id: page
    required property SharedGlobals globals
    required property var dialog
    readonly property WindowPalette pal: globals.palette
    readonly property real content_height: 12 + columns.height + 10 + 1 + 10 + tag_strip.height + 12
    readonly property bool scrolls: content_height > height + 0.5
    // The width the rows take: the scroll bar's strip is left free while it shows.
    readonly property real inner_width: width - (scrolls ? 12 : 0)
    readonly property real column_width: (inner_width - 24 - 16) / 2

    contentWidth: width
    contentHeight: Math.max(height, content_height)
    // The columns, the line and the tags mirrored in a mirrored window.
    Mirror.children: LayoutMirroring.enabled
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    interactive: scrolls
    ScrollBar.vertical: ScrollBar {
        policy: page.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    function reveal(item) {
        if (!item || !page.visible || !page.scrolls) {
            return
        }
        let inside = item
        while (inside && inside !== page.contentItem) {
            inside = inside.parent
        }
        if (!inside) {
            return
        }
        const top = item.mapToItem(page.contentItem, 0, 0).y
        const bottom = top + item.height
        if (top < page.contentY) {
            page.contentY = Math.max(0, top - 12)
        } else if (bottom > page.contentY + page.height) {
            page.contentY = Math.min(page.contentHeight - page.height, bottom - page.height + 12)
        }
    }
    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() { page.reveal(page.Window.window.activeFocusItem) }
    }

    component Heading: Text {
        horizontalAlignment: Text.AlignLeft
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: Font.Bold
        color: page.pal.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component NameList: Rectangle {
        id: frame
        property var names: []
        property int selected: -1
        readonly property int count: names ? names.length : 0
        signal chosen(int row)
        height: 262
        radius: 4
        color: "transparent"
        border.width: list.activeFocus ? 2 : 1
        border.color: list.activeFocus ? page.pal.accent : page.pal.border
        ListView {
            id: list
            anchors.fill: parent
            anchors.margins: 2
            clip: true
            model: frame.count
            currentIndex: frame.selected
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            activeFocusOnTab: frame.count > 0
            // The row chosen from the keyboard stays in sight.
            onCurrentIndexChanged: if (currentIndex >= 0) positionViewAtIndex(currentIndex, ListView.Contain)
            Keys.onUpPressed: frame.chosen(Math.max(0, frame.selected - 1))
            Keys.onDownPressed: frame.chosen(Math.min(frame.count - 1, frame.selected + 1))
            Accessible.role: Accessible.List
            delegate: NameListRow {
                required property int index
                width: ListView.view.width
                globals: page.globals
                name: frame.names[index] || ""
                row: index
                selected: index === frame.selected
                onChosen: row => frame.chosen(row)
            }
        }
    }

    Row {
        id: columns
        x: 12
        y: 12
        spacing: 16

        Column {
            id: label_column
            width: page.column_width
            spacing: 6
            Mirror.children: LayoutMirroring.enabled
            Heading { text: page.dialog.t("labels") }
            NameList {
                objectName: "label_list"
                width: label_column.width
                names: page.dialog.labels
                selected: page.dialog.selected_label
                onChosen: row => page.dialog.select_label(row)
            }
            TextRow {
                objectName: "label_name"
                width: label_column.width
                caption_width: 90
                globals: page.globals
                caption: page.dialog.t("name")
                text: page.dialog.label_name
                onEdited: text => page.dialog.label_name = text
            }
            PathRow {
                objectName: "label_save_path"
                width: label_column.width
                caption_width: 90
                globals: page.globals
                caption: page.dialog.t("save_path")
                button_text: page.dialog.t("browse")
                text: page.dialog.label_save_path
                onEdited: text => page.dialog.label_save_path = text
                onBrowse: page.dialog.browse_label_save_path()
            }
            Item { width: 1; height: 16 }
            Item {
                width: label_column.width
                height: label_save.height
                Mirror.children: LayoutMirroring.enabled
                DialogButton {
                    objectName: "delete_label"
                    x: label_save.x - 8 - width
                    enabled: page.dialog.selected_label >= 0
                    globals: page.globals
                    text: page.dialog.t("delete")
                    onClicked: page.dialog.delete_label()
                }
                DialogButton {
                    id: label_save
                    objectName: "save_label"
                    x: parent.width - width
                    enabled: page.dialog.label_name !== ""
                    primary: true
                    globals: page.globals
                    text: page.dialog.t("save")
                    onClicked: page.dialog.save_label()
                }
            }
        }
        Column {
            id: filter_column
            width: page.column_width
            spacing: 6
            Mirror.children: LayoutMirroring.enabled
            Heading { text: page.dialog.t("amp_filter") }
            NameList {
                objectName: "filter_list"
                width: filter_column.width
                names: page.dialog.filters
                selected: page.dialog.selected_filter
                onChosen: row => page.dialog.select_filter(row)
            }
            TextRow {
                objectName: "filter_name"
                width: filter_column.width
                caption_width: 90
                globals: page.globals
                caption: page.dialog.t("name")
                text: page.dialog.filter_name
                onEdited: text => page.dialog.filter_name = text
            }
            // The empty button place keeps the field as wide as the save path's.
            PathRow {
                objectName: "filter_expression"
                width: filter_column.width
                caption_width: 90
                globals: page.globals
                caption: page.dialog.t("expression")
                placeholder: page.dialog.t("filter_placeholder")
                button_text: page.dialog.t("browse")
                button_visible: false
                text: page.dialog.filter_expression
                onEdited: text => {
                    page.dialog.filter_expression = text
                    page.dialog.check_filter_expression(text)
                }
            }
            Text {
                objectName: "filter_invalid"
                horizontalAlignment: Text.AlignLeft
                width: filter_column.width
                height: 16
                text: page.dialog.filter_valid ? "" : page.dialog.t("filter_invalid")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 12
                color: "#f2705f"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                width: filter_column.width
                height: filter_save.height
                Mirror.children: LayoutMirroring.enabled
                DialogButton {
                    objectName: "delete_filter"
                    x: filter_save.x - 8 - width
                    enabled: page.dialog.selected_filter >= 0
                    globals: page.globals
                    text: page.dialog.t("delete")
                    onClicked: page.dialog.delete_filter()
                }
                DialogButton {
                    id: filter_save
                    objectName: "save_filter"
                    x: parent.width - width
                    enabled: page.dialog.filter_name !== "" && page.dialog.filter_valid
                    primary: true
                    globals: page.globals
                    text: page.dialog.t("save")
                    onClicked: page.dialog.save_filter()
                }
            }
        }
    }
    Rectangle {
        x: 12
        y: columns.y + columns.height + 10
        width: page.inner_width - 24
        height: 1
        color: page.pal.border
    }
    Item {
        id: tag_strip
        x: 12
        y: columns.y + columns.height + 21
        width: page.inner_width - 24
        height: 32
        Mirror.children: LayoutMirroring.enabled
        Heading {
            width: 90
            height: tag_strip.height
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            text: page.dialog.t("tags")
        }
        DialogTextField {
            objectName: "new_tag_name"
            x: 98
            width: Math.max(160, add_tag.x - 8 - x)
            height: tag_strip.height
            globals: page.globals
            placeholderText: page.dialog.t("add_tag")
            text: page.dialog.new_tag_name
            onTextEdited: page.dialog.new_tag_name = text
        }
        DialogButton {
            id: add_tag
            objectName: "add_tag"
            x: tag_choice.x - 8 - width
            height: tag_strip.height
            enabled: page.dialog.new_tag_name !== ""
            globals: page.globals
            text: page.dialog.t("add")
            onClicked: page.dialog.add_tag()
        }
        DialogComboBox {
            id: tag_choice
            objectName: "selected_tag"
            x: delete_tag.x - 8 - width
            width: 160
            height: tag_strip.height
            globals: page.globals
            model: page.dialog.tags
            currentIndex: page.dialog.selected_tag
            onActivated: index => page.dialog.selected_tag = index
        }
        DialogButton {
            id: delete_tag
            objectName: "delete_tag"
            x: tag_strip.width - width
            height: tag_strip.height
            enabled: page.dialog.selected_tag >= 0 && page.dialog.tags.length > 0
            globals: page.globals
            text: page.dialog.t("delete")
            onClicked: page.dialog.delete_tag()
        }
    }
}
