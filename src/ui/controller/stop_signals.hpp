// The polite ends of a window run: SIGTERM (a `kill`, a desktop's log-out),
// SIGHUP (the terminal that started it closed) and SIGINT (Ctrl-C in that
// terminal). Once installed, each of them only writes its number to a pipe, so
// that none ends the process where it stands; the window run reads the pipe on
// its event loop and ends as File > Exit does, after which start-up saves the
// running state as it does after every window run.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

class QObject;

namespace ui {

class StopSignals {
public:
    // Catches the three signals from now on; none (logged) when the pipe or a
    // handler cannot be set up, and the signals keep their default action.
    // `also`, when given, is called in the signal handler itself, so that it
    // hears of the stop even while the event loop's thread is held: it must be
    // async-signal-safe. One at a time per process.
    [[nodiscard]] static std::shared_ptr<StopSignals> install(void (*also)() noexcept = nullptr);

    // Puts the previous handlers back, then closes the pipe.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Calls `stop` with the signal's name ("SIGTERM", ...) on the thread of
    // `context`'s event loop, for each signal caught before or after this
    // call, as long as `context` lives. UI thread.
    void watch(QObject* context, std::function<void(std::string_view name)> stop);

private:
    StopSignals(int read_end, int write_end);

    int m_read_end;
    int m_write_end;
};

}  // namespace ui
