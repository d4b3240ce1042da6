// What the window tests share: the one widgets application object of the test
// program, a wait that keeps the event loop running and a screen height limit
// for one test.
#pragma once

#include <chrono>
#include <functional>

#include <QApplication>
#include <QByteArray>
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

// The height limit (FERROWISP_SCREEN_LIMIT) that the windows shown while it
// lives are fitted to. A window reads it on a later turn of the event loop than
// the one that shows it, so the limit stays until the test is done with the
// window, and goes when the test ends, passed or failed.
class ScreenLimitForTest {
public:
    explicit ScreenLimitForTest(const char* height) { qputenv(variable, height); }
    ~ScreenLimitForTest() { qunsetenv(variable); }
    ScreenLimitForTest(const ScreenLimitForTest&) = delete;
    ScreenLimitForTest& operator=(const ScreenLimitForTest&) = delete;

private:
    static constexpr const char* variable = "FERROWISP_SCREEN_LIMIT";
};

}  // namespace ui::testing
