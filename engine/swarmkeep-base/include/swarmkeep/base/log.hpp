// Process-wide structured log: records carry a level and a target (the module
// path, e.g. "ferrowisp_gui::core::database"), and one filter decides which pass
// ("info,ferrowisp=debug"). Nothing is written until install() runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace swarmkeep::log {

enum class Level : unsigned char { trace = 0, debug, info, warn, error, off };

// A list of directives: a bare level ("info"), target=level ("ferrowisp=debug")
// or a bare target (everything of it). A target matches every record target that
// begins with it; the longest matching directive decides.
class Filter {
public:
    // Parses the directive list; the error is the parser's message.
    static std::expected<Filter, std::string> parse(std::string_view text);

    [[nodiscard]] bool enabled(std::string_view target, Level level) const noexcept;
    // The lowest level any directive lets through (cheap pre-check).
    [[nodiscard]] Level min_level() const noexcept { return m_min; }

private:
    struct Directive {
        std::string target;  // empty: applies to every target
        Level level;
    };
    std::vector<Directive> m_directives;  // longest target first
    Level m_min = Level::off;
};

struct Outputs {
    std::filesystem::path file;  // empty: no file output
    bool console = false;        // standard output
    bool colour = false;         // colour escapes on the console
};

// Installs the process-wide logger. An output that cannot be opened is left out.
// Returns whether the file output could be opened.
bool install(Filter filter, const Outputs& outputs);

// Stops every output (records are dropped afterwards).
void shutdown();

[[nodiscard]] bool enabled(std::string_view target, Level level) noexcept;

void write(Level level, std::string_view target, std::string_view message);

// Captures every record (all levels) while it lives, for tests; other outputs go on.
class Capture {
public:
    struct Record {
        Level level;
        std::string target;
        std::string message;
    };
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    [[nodiscard]] std::vector<Record> records() const;
    // Whether a record of that level contains the text.
    [[nodiscard]] bool contains(Level level, std::string_view text) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(target, level)) {
        write(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::error, target, format, std::forward<Args>(args)...);
}

}  // namespace swarmkeep::log
