// The window that offers a newer release: its version and the running one, and
// Download, Ignore this update and Close. The controller fills both versions
// and answers the three signals; the window never closes itself. Escape is
// Close.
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

    property string latest_version
    property string current_version

    signal download()
    signal ignore_update()
    // Named for its button: `close` is the window's own.
    signal close_clicked()

    // Padding 20 above and below, 12 between the five rows.
    readonly property real content_height: column.implicitHeight + 40
    readonly property real fitted_height: isNaN(globals.screen_limit.max_height)
                                          ? content_height : Math.min(content_height, globals.screen_limit.max_height)

    title: t("update_available")
    color: pal.background
    width: 460
    minimumWidth: 460
    maximumWidth: 460
    height: fitted_height
    minimumHeight: fitted_height
    maximumHeight: fitted_height

    // Escape from anywhere in the window is Close: the offer comes again at the next check.
    FocusScope {
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: event => {
            root.close_clicked()
            event.accepted = true
        }

        Flickable {
            id: view
            anchors.fill: parent
            contentWidth: Math.max(width, column.widest + 40)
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
                id: column
                readonly property real widest: Math.max(title_line.implicitWidth, version_line.implicitWidth,
                                                        current_line.implicitWidth, buttons.minimum_width)
                x: 20
                y: 20
                width: view.contentWidth - 40
                spacing: 12

                Text {
                    id: title_line
                    objectName: "title_line"
                    text: root.t("update_available")
                    textFormat: Text.PlainText
                    font.pixelSize: 18
                    font.weight: 700
                    color: root.pal.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: version_line
                    objectName: "version_line"
                    text: root.t("version") + " " + root.latest_version
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    color: root.pal.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: current_line
                    objectName: "current_version_line"
                    text: root.t("current_version") + " " + root.current_version
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: root.pal.secondary_text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item { width: column.width; height: 4 }
                Item {
                    id: buttons
                    readonly property real minimum_width: download_button.implicitWidth + ignore_button.implicitWidth
                                                          + close_button.implicitWidth + 24
                    width: column.width
                    height: Math.max(download_button.implicitHeight, ignore_button.implicitHeight,
                                     close_button.implicitHeight)
                    Row {
                        spacing: 8
                        DialogButton {
                            id: download_button
                            objectName: "download"
                            globals: root.globals
                            primary: true
                            text: root.t("download")
                            onClicked: root.download()
                        }
                        DialogButton {
                            id: ignore_button
                            objectName: "ignore"
                            globals: root.globals
                            text: root.t("ignore_update")
                            onClicked: root.ignore_update()
                        }
                    }
                    DialogButton {
                        id: close_button
                        objectName: "close"
                        anchors.right: parent.right
                        globals: root.globals
                        text: root.t("close")
                        onClicked: root.close_clicked()
                    }
                }
            }
        }
    }
}
