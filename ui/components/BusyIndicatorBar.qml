// The sliding block of a progress bar whose end is not known yet: 30 % of the
// track, moving 0.02 of the way every 40 ms and turning at either end (one
// back-and-forth is 102 steps, about 4.1 s). Its phase is kept in single
// precision, so that the turns fall on the same steps everywhere. Made afresh
// each time it is shown, so it always starts at the left end.
import QtQuick

Rectangle {
    id: bar
    property real track_width
    property bool running: false
    property real phase: 0
    property real step: Math.fround(0.02)

    function tick() {
        phase = Math.fround(phase + step)
        if (phase >= 1) {
            phase = 1
            step = Math.fround(-0.02)
        }
        if (phase <= 0) {
            phase = 0
            step = Math.fround(0.02)
        }
    }

    objectName: "busy_indicator"
    x: (track_width - track_width * 0.3) * phase
    width: track_width * 0.3
    height: 18
    radius: 3

    Timer {
        interval: 40
        repeat: true
        running: bar.running
        onTriggered: bar.tick()
    }
}
