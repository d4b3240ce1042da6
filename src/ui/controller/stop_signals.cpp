// The stop signals of a window run.
#include "ui/controller/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <QObject>
#include <QSocketNotifier>

#include "swarmkeep/base/log.hpp"

namespace ui {

namespace {

constexpr std::string_view k_target = "ferrowisp_gui::ui";
constexpr std::array<int, 3> k_signals{SIGTERM, SIGHUP, SIGINT};

// The pipe's write end, for the handler: a lock-free atomic is safe to read there.
std::atomic<int> g_write_end{-1};
using Hook = void (*)() noexcept;
std::atomic<Hook> g_also{nullptr};
std::array<struct sigaction, k_signals.size()> g_previous{};

extern "C" void on_stop_signal(int number) {
    const int saved = errno;
    const int fd = g_write_end.load();
    if (fd >= 0) {
        if (const Hook also = g_also.load()) {
            also();
        }
        const auto byte = static_cast<unsigned char>(number);
        // A full pipe already holds a stop that has not been read: this one may go.
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

std::string_view name_of(int number) {
    switch (number) {
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    default:
        return "a stop signal";
    }
}

}  // namespace

std::shared_ptr<StopSignals> StopSignals::install(void (*also)() noexcept) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        swarmkeep::log::error(k_target, "cannot watch the stop signals: {}", std::strerror(errno));
        return nullptr;
    }
    std::shared_ptr<StopSignals> made(new StopSignals(ends[0], ends[1]));
    int expected = -1;
    if (!g_write_end.compare_exchange_strong(expected, ends[1])) {
        swarmkeep::log::error(k_target, "cannot watch the stop signals: they are watched already");
        made->m_write_end = -1;
        ::close(ends[1]);
        return nullptr;
    }
    g_also.store(also);
    for (std::size_t i = 0; i < k_signals.size(); ++i) {
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(k_signals[i], &action, &g_previous[i]) != 0) {
            swarmkeep::log::error(k_target, "cannot catch {}: {}", name_of(k_signals[i]), std::strerror(errno));
        }
    }
    return made;
}

StopSignals::StopSignals(int read_end, int write_end) : m_read_end(read_end), m_write_end(write_end) {}

StopSignals::~StopSignals() {
    if (m_write_end >= 0) {
        for (std::size_t i = 0; i < k_signals.size(); ++i) {
            ::sigaction(k_signals[i], &g_previous[i], nullptr);
        }
        g_write_end.store(-1);
        g_also.store(nullptr);
        ::close(m_write_end);
    }
    ::close(m_read_end);
}

void StopSignals::watch(QObject* context, std::function<void(std::string_view name)> stop) {
    auto* notifier = new QSocketNotifier(qintptr(m_read_end), QSocketNotifier::Read, context);
    const int fd = m_read_end;
    QObject::connect(notifier, &QSocketNotifier::activated, context, [fd, stop = std::move(stop)] {
        unsigned char bytes[16];
        const auto count = ::read(fd, bytes, sizeof bytes);
        for (ssize_t i = 0; i < count; ++i) {
            stop(name_of(bytes[i]));
        }
    });
}

}  // namespace ui
