// The import's progress window. Working: the heading, a progress bar (a fill,
// or a sliding indicator while nothing can be measured yet), what the import
// does now with its count, and Cancel (greyed and reading "Undoing..." once
// pressed). Finished: the heading, the outcome and Close. Escape cancels while
// working, does nothing while undoing and closes once finished. The controller
// writes every property; the window only reports the two buttons.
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

    property string heading
    property string status_text
    property string detail_text
    property real progress: 0
    property bool busy: false
    property bool finished: false
    property string result_text
    property bool cancelling: false

    // Named apart from the window's own close().
    signal cancel_clicked()
    signal close_clicked()

    readonly property real inner_width: width - 32
    readonly property real content_height: column.implicitHeight + 32
    readonly property real fitted_height: Math.min(content_height, globals.screen_limit.max_height)

    title: heading
    color: pal.background
    width: 480
    minimumWidth: 480
    maximumWidth: 480
    height: fitted_height
    minimumHeight: fitted_height
    maximumHeight: fitted_height

    FocusScope {
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: {
            if (root.finished) {
                root.close_clicked()
            } else if (!root.cancelling) {
                root.cancel_clicked()
            }
        }

        Flickable {
            id: view
            anchors.fill: parent
            contentWidth: width
            contentHeight: Math.max(height, root.content_height)
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            interactive: contentHeight > height
            ScrollBar.vertical: ScrollBar {
                policy: root.content_height > root.globals.screen_limit.max_height ? ScrollBar.AsNeeded
                                                                                   : ScrollBar.AlwaysOff
            }

            Column {
                id: column
                x: 16
                y: 16
                width: root.inner_width
                spacing: 12

                Text {
                    objectName: "heading"
                    width: column.width
                    text: root.heading
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 13
                    font.weight: 700
                    color: root.pal.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                // The progress bar: an 18 px track, rounded, that clips its fill.
                Loader {
                    active: !root.finished
                    visible: active
                    width: column.width
                    sourceComponent: Rectangle {
                        objectName: "progress_bar"
                        width: column.width
                        height: 18
                        radius: 3
                        // The design's black track vanishes on the dark background.
                        color: root.pal.dark ? "#40ffffff" : "#22000000"
                        clip: true
                        Loader {
                            active: !root.busy
                            sourceComponent: Rectangle {
                                objectName: "progress_fill"
                                width: root.inner_width * Math.max(0, Math.min(root.progress, 1))
                                height: 18
                                radius: 3
                                color: root.pal.accent
                            }
                        }
                        Loader {
                            active: root.busy
                            sourceComponent: BusyIndicatorBar {
                                track_width: root.inner_width
                                running: root.busy && !root.finished
                                color: root.pal.accent
                            }
                        }
                    }
                }
                Loader {
                    active: !root.finished
                    visible: active
                    width: column.width
                    sourceComponent: Item {
                        width: column.width
                        height: Math.max(status.implicitHeight, detail.implicitHeight)
                        Text {
                            id: status
                            objectName: "status_text"
                            width: parent.width - detail.width
                            text: root.status_text
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            color: "#888888"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Text {
                            id: detail
                            objectName: "detail_text"
                            anchors.right: parent.right
                            text: root.detail_text
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: "#888888"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }
                Loader {
                    active: root.finished
                    visible: active
                    width: column.width
                    sourceComponent: Text {
                        objectName: "result_text"
                        width: column.width
                        text: root.result_text
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        font.pixelSize: 12
                        color: root.pal.foreground
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Item {
                    width: column.width
                    height: button.implicitHeight
                    DialogButton {
                        id: button
                        objectName: root.finished ? "close" : "cancel"
                        anchors.right: parent.right
                        globals: root.globals
                        primary: root.finished
                        enabled: root.finished || !root.cancelling
                        text: root.finished ? root.t("close") : root.t(root.cancelling ? "migrate_undoing" : "cancel")
                        onClicked: root.finished ? root.close_clicked() : root.cancel_clicked()
                    }
                }
            }
        }
    }
}
