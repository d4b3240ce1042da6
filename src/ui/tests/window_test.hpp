// What the window tests share: the one widgets application object of the test
// program and a wait that keeps the event loop running.
#pragma once

#include <chrono>
#include <functional>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

namespace ui::testing {

inline QApplication& application() {
    static int argc = 1;
    static char name[] = "ferrowisp-gui-test";
    static char* argv[] = {name, nullptr};
    // Kept for the whole test program; Qt wants it alive until the end.
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// Runs the event loop until done() holds; false when the bound passes first.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > bound.count()) {
            return false;
        }
        QTest::qWait(50);
    }
    return true;
}

}  // namespace ui::testing
