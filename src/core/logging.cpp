// Logging set-up and the fatal-error hook. The hook runs on the failing thread,
// possibly inside a signal handler, so the crash report is written with system
// calls only, from state prepared when the hook was installed.
#include "core/logging.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "core/profile.hpp"
#include "platform/private_files.hpp"
#include "swarmkeep/base/log.hpp"

namespace core::logging {

namespace {

constexpr std::string_view log_target = "ferrowisp_gui";

std::string local_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        return "00000000000000";
    }
    std::array<char, 32> buf{};
    const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y%m%d%H%M%S", &tm);
    return std::string(buf.data(), n);
}

bool no_color() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
}

// ---- crash hook state, prepared at install time ----

constexpr std::array<int, 5> fatal_signals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t path_capacity = 4096;
// Seconds a crash path may take before SIGALRM's default action ends the
// process: a crash inside the allocator or the logger must not hang it.
constexpr unsigned crash_time_limit = 10;

char g_log_folder[path_capacity];   // NUL-terminated; empty: the current folder
std::atomic<long> g_utc_offset{0};  // seconds east of UTC when installed
std::terminate_handler g_previous_terminate = nullptr;
std::array<struct sigaction, fatal_signals.size()> g_previous_actions{};
std::atomic<pid_t> g_crashing_thread{0};
std::once_flag g_install_once;
alignas(16) char g_alt_stack[65536];

// A fixed buffer that formats without allocating.
class Text {
public:
    void add(std::string_view s) {
        const std::size_t n = std::min(s.size(), sizeof m_data - 1 - m_size);
        std::memcpy(m_data + m_size, s.data(), n);
        m_size += n;
        m_data[m_size] = '\0';
    }
    void add_decimal(unsigned long long v, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n < width) {
            digits[n++] = '0';
        }
        while (n > 0) {
            add(std::string_view(&digits[--n], 1));
        }
    }
    void add_hex(std::uintptr_t v) {
        static constexpr char hex[] = "0123456789abcdef";
        add("0x");
        char digits[2 * sizeof v];
        int n = 0;
        do {
            digits[n++] = hex[v & 0xF];
            v >>= 4;
        } while (v != 0);
        while (n > 0) {
            add(std::string_view(&digits[--n], 1));
        }
    }
    [[nodiscard]] const char* c_str() const { return m_data; }
    [[nodiscard]] std::string_view view() const { return {m_data, m_size}; }

private:
    char m_data[path_capacity + 512] = {};
    std::size_t m_size = 0;
};

pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void add_thread_name(Text& text) {
    char name[17] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0') {
        std::strcpy(name, "<unnamed>");
    }
    text.add("thread '");
    text.add(name);
    text.add("'");
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2 ? 1 : 0;
}

// The local time as %Y%m%d%H%M%S from the clock and the offset taken at install;
// localtime_r may lock, which a signal handler must not risk.
void add_crash_stamp(Text& text) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + g_utc_offset.load();
    long long days = local / 86400;
    long long secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    long long y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(days, y, m, d);
    text.add_decimal(static_cast<unsigned long long>(y), 4);
    text.add_decimal(m, 2);
    text.add_decimal(d, 2);
    text.add_decimal(static_cast<unsigned long long>(secs / 3600), 2);
    text.add_decimal(static_cast<unsigned long long>(secs / 60 % 60), 2);
    text.add_decimal(static_cast<unsigned long long>(secs % 60), 2);
}

void make_folders(const char* folder) {
    char path[path_capacity];
    const std::size_t n = std::strlen(folder);
    if (n == 0 || n >= sizeof path) {
        return;
    }
    std::memcpy(path, folder, n + 1);
    for (std::size_t i = 1; i < n; ++i) {
        if (path[i] == '/') {
            path[i] = '\0';
            ::mkdir(path, 0700);
            path[i] = '/';
        }
    }
    ::mkdir(path, 0700);
}

void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Steps 1 to 3 of the hook: time, backtrace, folder, report. Failures are ignored.
void write_crash_report(std::string_view description) {
    void* frames[128];
    const int depth = ::backtrace(frames, 128);
    make_folders(g_log_folder);
    Text path;
    if (g_log_folder[0] != '\0') {
        path.add(g_log_folder);
        path.add("/");
    }
    path.add("Ferrowisp.crash.");
    add_crash_stamp(path);
    path.add(".log");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    write_all(fd, description);
    write_all(fd, "\n\nbacktrace:\n");
    ::backtrace_symbols_fd(frames, depth, fd);
    write_all(fd, "\n");
    ::close(fd);
}

// Claims the crash path for this thread. False when another thread is already
// in it; that one ends the process, so this one waits.
bool claim_crash() {
    const pid_t me = current_thread_id();
    pid_t expected = 0;
    if (g_crashing_thread.compare_exchange_strong(expected, me)) {
        ::alarm(crash_time_limit);
        return true;
    }
    if (expected == me) {
        return false;  // our own hook re-entered (abort from the terminate path)
    }
    for (;;) {
        ::pause();
    }
}

std::size_t signal_index(int sig) {
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        if (fatal_signals[i] == sig) {
            return i;
        }
    }
    return 0;
}

std::string_view signal_name(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV (invalid memory reference)";
    case SIGABRT:
        return "SIGABRT (aborted)";
    case SIGBUS:
        return "SIGBUS (bus error)";
    case SIGFPE:
        return "SIGFPE (arithmetic exception)";
    case SIGILL:
        return "SIGILL (illegal instruction)";
    default:
        return "fatal signal";
    }
}

[[noreturn]] void pass_on_signal(int sig, siginfo_t* info, void* context) {
    const struct sigaction& previous = g_previous_actions[signal_index(sig)];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(sig, info, context);
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (claim_crash()) {
        Text description;
        add_thread_name(description);
        description.add(" received ");
        description.add(signal_name(sig));
        if (sig != SIGABRT && info != nullptr) {
            description.add(" at address ");
            description.add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
        }
        write_crash_report(description.view());
        // Not async-signal-safe; the alarm set in claim_crash bounds a hang.
        swarmkeep::log::error(log_target, "panic: {}", description.view());
    }
    errno = saved_errno;
    pass_on_signal(sig, info, context);
}

std::string describe_terminate() {
    std::string text = "std::terminate called without an active exception";
    if (const std::exception_ptr current = std::current_exception()) {
        text = "uncaught exception";
        if (const std::type_info* type = abi::__cxa_current_exception_type()) {
            int status = 0;
            const std::unique_ptr<char, decltype(&std::free)> name(
                abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
            text += " of type ";
            text += status == 0 && name ? name.get() : type->name();
        }
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            text += ": ";
            text += e.what();
        } catch (...) {
        }
    }
    return text;
}

[[noreturn]] void on_terminate() {
    if (claim_crash()) {
        Text where;
        add_thread_name(where);
        const std::string description = std::string(where.view()) + " terminated: " + describe_terminate();
        write_crash_report(description);
        swarmkeep::log::error(log_target, "panic: {}", description);
    }
    if (g_previous_terminate != nullptr) {
        g_previous_terminate();  // the standard report on standard error, then abort
    }
    std::abort();
}

void set_log_folder(const std::filesystem::path& folder) {
    const std::string& text = folder.native();
    const std::size_t n = std::min(text.size(), path_capacity - 1);
    std::memcpy(g_log_folder, text.data(), n);
    g_log_folder[n] = '\0';
}

void install_handlers() {
    // Load the unwinder now: its first use may allocate, which a crash must not.
    void* warm[1];
    ::backtrace(warm, 1);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&now, &tm) != nullptr) {
        g_utc_offset.store(tm.tm_gmtoff);
    }
    // A stack overflow can only be reported from a stack of its own.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        stack_t alt{};
        alt.ss_sp = g_alt_stack;
        alt.ss_size = sizeof g_alt_stack;
        ::sigaltstack(&alt, nullptr);
    }
    g_previous_terminate = std::set_terminate(on_terminate);
    for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(fatal_signals[i], &action, &g_previous_actions[i]);
    }
}

}  // namespace

std::filesystem::path log_file_path(const Profile& profile) {
    return profile.folder() / "logs" / ("Ferrowisp." + local_stamp(profile.start_time()) + ".log");
}

std::filesystem::path crash_report_path(const std::filesystem::path& log_folder,
                                        std::chrono::system_clock::time_point when) {
    return log_folder / ("Ferrowisp.crash." + local_stamp(when) + ".log");
}

std::string choose_filter(std::optional<std::string_view> option, std::optional<std::string_view> environment) {
    if (option && swarmkeep::log::Filter::parse(*option)) {
        return std::string(*option);
    }
    if (environment && swarmkeep::log::Filter::parse(*environment)) {
        return std::string(*environment);
    }
    return std::string(default_filter);
}

std::size_t prune_log_folder(const std::filesystem::path& folder, std::uint64_t keep) {
    struct Entry {
        std::filesystem::path path;
        std::filesystem::file_time_type time;
        std::uint64_t size;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code entry_ec;
        if (!name.starts_with("Ferrowisp.") || !name.ends_with(".log") || !it->is_regular_file(entry_ec)) {
            continue;
        }
        const auto size = it->file_size(entry_ec);
        const auto time = it->last_write_time(entry_ec);
        if (entry_ec) {
            continue;
        }
        entries.push_back({it->path(), time, size});
        total += size;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.time != b.time ? a.time < b.time : a.path < b.path; });
    std::size_t removed = 0;
    for (const auto& e : entries) {
        if (total <= keep) {
            break;
        }
        std::error_code remove_ec;
        if (std::filesystem::remove(e.path, remove_ec)) {
            total -= e.size;
            ++removed;
        }
    }
    return removed;
}

LogSetup init(const Profile& profile, std::optional<std::string_view> log_level, bool headless) {
    LogSetup setup;
    setup.file = log_file_path(profile);
    install_crash_hook(setup.file);
    (void)platform::create_private_folder(setup.file.parent_path());
    // This run's file and its older part need room for two run_file_limit files.
    const std::size_t pruned = prune_log_folder(setup.file.parent_path(), log_folder_limit - 2 * run_file_limit);
    // Emptied (or made) owner-only here: the file output appends to what it finds.
    if (const int fd = ::open(setup.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(setup.file).replace_extension("1.log"), ec);
    const char* environment = std::getenv(filter_variable);
    setup.filter =
        choose_filter(log_level, environment != nullptr ? std::optional<std::string_view>(environment) : std::nullopt);
    auto filter = swarmkeep::log::Filter::parse(setup.filter);
    swarmkeep::log::Outputs outputs;
    outputs.file = setup.file;
    outputs.console = headless;
    outputs.colour = headless && !no_color();
    outputs.file_limit = run_file_limit;
    setup.file_open = swarmkeep::log::install(std::move(*filter), outputs);
    if (pruned != 0) {
        swarmkeep::log::info(log_target, "removed {} old log file(s) to keep {} within {} bytes", pruned,
                             setup.file.parent_path().string(), log_folder_limit);
    }
    return setup;
}

void install_crash_hook(const std::filesystem::path& log_file) {
    set_log_folder(log_file.parent_path());
    std::call_once(g_install_once, install_handlers);
}

}  // namespace core::logging
