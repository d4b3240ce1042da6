// The About window: the logo, the product name, the version and build lines, a
// description, the web-site link, the credit line, the maker's name as a link
// and Close. The controller fills the four values and answers the three
// signals; the window holds no logic and never closes itself.
import QtQuick
import QtQuick.Window
import QtQuick.Controls
import Ferrowisp.Ui

Window {
    id: root
    required property SharedGlobals globals
    // A language written right to left mirrors the whole window.
    LayoutMirroring.enabled: globals.translator.right_to_left
    LayoutMirroring.childrenInherit: true
    readonly property WindowPalette pal: globals.palette
    function t(key) { return globals.translator.translate(globals.translator.revision, key) }

    property string version_text
    property string build_text
    property string website_text
    property string maker_name

    signal close_clicked()
    signal website_clicked()
    signal maker_clicked()

    // The content's preferred height: padding 20 above and below, 8 between rows.
    readonly property real content_height: content.implicitHeight + 40
    readonly property real fitted_height: isNaN(globals.screen_limit.max_height)
                                          ? content_height : Math.min(content_height, globals.screen_limit.max_height)

    title: t("about_ferrowisp")
    color: pal.background
    width: 400
    minimumWidth: 400
    maximumWidth: 400
    height: fitted_height
    minimumHeight: fitted_height
    maximumHeight: fitted_height

    // Escape from anywhere in the window is Close, and so are Return and Enter
    // (Close is the default button) unless a focused control takes them itself.
    FocusScope {
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: event => {
            root.close_clicked()
            event.accepted = true
        }
        Keys.onReturnPressed: event => {
            root.close_clicked()
            event.accepted = true
        }
        Keys.onEnterPressed: event => {
            root.close_clicked()
            event.accepted = true
        }

        Flickable {
            id: view
            anchors.fill: parent
            // Never narrower than the content's minimum: a long maker name scrolls sideways.
            contentWidth: Math.max(width, maker_row.implicitWidth + 40)
            contentHeight: Math.max(height, root.content_height)
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            interactive: contentHeight > height || contentWidth > width
            ScrollBar.vertical: ScrollBar {
                policy: root.content_height > root.globals.screen_limit.max_height ? ScrollBar.AsNeeded
                                                                                   : ScrollBar.AlwaysOff
            }
            ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

            Column {
                id: content
                x: 20
                y: 20
                width: view.contentWidth - 40
                spacing: 8

                Row {
                    id: header_row
                    spacing: 14
                    Image {
                        objectName: "logo"
                        width: 64
                        height: 64
                        source: "qrc:/Ferrowisp/Ui/images/logo.png"
                        sourceSize: Qt.size(128, 128)
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                        Accessible.role: Accessible.Graphic
                    }
                    Column {
                        id: header_column
                        width: content.width - 78
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Text {
                            objectName: "product_name"
                            width: parent.width
                            text: "Ferrowisp"
                            textFormat: Text.PlainText
                            font.pixelSize: 26
                            font.weight: 700
                            color: root.pal.foreground
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Text {
                            objectName: "version_line"
                            width: parent.width
                            text: root.t("version") + " " + root.version_text
                            textFormat: Text.PlainText
                            font.pixelSize: 13
                            color: root.pal.foreground
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Text {
                            objectName: "build_line"
                            width: parent.width
                            text: root.t("build") + " " + root.build_text
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: root.pal.secondary_text
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }
                Item { width: content.width; height: 6 }
                Text {
                    objectName: "description"
                    width: content.width
                    text: root.t("app_description")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 13
                    color: root.pal.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item {
                    objectName: "website_link_area"
                    width: content.width
                    height: 22
                    Text {
                        objectName: "website_link"
                        width: parent.width
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.website_text
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 13
                        color: root.pal.accent
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.website_clicked()
                    }
                }
                Item { width: content.width; height: 0 }
                Text {
                    objectName: "credit"
                    width: content.width
                    text: root.t("app_credit")
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 12
                    color: root.pal.secondary_text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Row {
                    id: maker_row
                    height: 18
                    spacing: 4
                    Text {
                        objectName: "developed_by_label"
                        height: parent.height
                        verticalAlignment: Text.AlignVCenter
                        text: root.t("developed_by")
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: root.pal.secondary_text
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Item {
                        objectName: "maker_link_area"
                        width: maker_link.implicitWidth
                        height: 18
                        Text {
                            id: maker_link
                            objectName: "maker_link"
                            anchors.centerIn: parent
                            text: root.maker_name
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: root.pal.accent
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: root.maker_clicked()
                        }
                    }
                }
                Item {
                    width: content.width
                    height: close_button.implicitHeight
                    DialogButton {
                        id: close_button
                        objectName: "close"
                        anchors.right: parent.right
                        globals: root.globals
                        primary: true
                        text: root.t("close")
                        onClicked: root.close_clicked()
                    }
                }
            }
        }
    }
}
