// The process-wide logger: our own target filter in front of spdlog's sinks.
#include "swarmkeep/base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace swarmkeep::log {

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<Level> parse_level(std::string_view text) {
    const std::string s = lower_ascii(text);
    if (s == "off" || s == "0")
        return Level::off;
    if (s == "error" || s == "1")
        return Level::error;
    if (s == "warn" || s == "2")
        return Level::warn;
    if (s == "info" || s == "3")
        return Level::info;
    if (s == "debug" || s == "4")
        return Level::debug;
    if (s == "trace" || s == "5")
        return Level::trace;
    return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::trace:
        return spdlog::level::trace;
    case Level::debug:
        return spdlog::level::debug;
    case Level::info:
        return spdlog::level::info;
    case Level::warn:
        return spdlog::level::warn;
    case Level::error:
        return spdlog::level::err;
    case Level::off:
        break;
    }
    return spdlog::level::off;
}

// Writes the level as "INFO" / " WARN" so that columns line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
        case spdlog::level::trace:
            name = "TRACE";
            break;
        case spdlog::level::debug:
            name = "DEBUG";
            break;
        case spdlog::level::info:
            name = " INFO";
            break;
        case spdlog::level::warn:
            name = " WARN";
            break;
        default:
            name = "ERROR";
            break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    return formatter;
}

struct Logger {
    Filter filter;
    std::vector<spdlog::sink_ptr> sinks;
};

std::shared_mutex g_mutex;
std::shared_ptr<Logger> g_logger;  // guarded by g_mutex
std::atomic<int> g_min_level{static_cast<int>(Level::off)};
std::atomic<int> g_captures{0};

}  // namespace

struct Capture::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

namespace {
std::mutex g_capture_mutex;
std::vector<std::shared_ptr<Capture::State>> g_capture_states;  // guarded by g_capture_mutex
}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
    Filter filter;
    bool have_default = false;
    Level default_level = Level::error;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::size_t comma = text.find(',', pos);
        const std::string_view part =
            trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) {
            continue;
        }
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part)) {
                have_default = true;
                default_level = *level;
                continue;
            }
            if (part.find_first_of("[]{}\" ") != std::string_view::npos) {
                return std::unexpected(std::string("invalid filter directive"));
            }
            filter.m_directives.push_back({std::string(part), Level::trace});
            continue;
        }
        const std::string_view target = trim(part.substr(0, eq));
        const std::string_view level_text = trim(part.substr(eq + 1));
        if (target.empty() || target.find_first_of("[]{}\" =") != std::string_view::npos) {
            return std::unexpected(std::string("invalid filter directive"));
        }
        auto level = parse_level(level_text);
        if (!level) {
            return std::unexpected(
                std::string("error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
                            "\"debug\", \"trace\", or a number 0-5"));
        }
        filter.m_directives.push_back({std::string(target), *level});
    }
    // Later directives for the same target win, as do longer targets over shorter ones.
    std::stable_sort(filter.m_directives.begin(), filter.m_directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    std::vector<Directive> unique;
    for (auto it = filter.m_directives.rbegin(); it != filter.m_directives.rend(); ++it) {
        if (std::none_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; })) {
            unique.push_back(*it);
        }
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    unique.push_back({std::string(), have_default ? default_level : Level::error});
    filter.m_directives = std::move(unique);
    filter.m_min = Level::off;
    for (const auto& d : filter.m_directives) {
        filter.m_min = std::min(filter.m_min, d.level);
    }
    return filter;
}

bool Filter::enabled(std::string_view target, Level level) const noexcept {
    if (level == Level::off) {
        return false;
    }
    for (const auto& d : m_directives) {
        if (target.starts_with(d.target)) {
            return d.level != Level::off && level >= d.level;
        }
    }
    return false;
}

bool install(Filter filter, const Outputs& outputs) {
    auto logger = std::make_shared<Logger>();
    bool file_ok = false;
    if (!outputs.file.empty()) {
        try {
            auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(outputs.file.string(), true);
            sink->set_formatter(make_formatter());
            logger->sinks.push_back(std::move(sink));
            file_ok = true;
        } catch (const std::exception&) {
            // The run goes on without a file output.
        }
    }
    if (outputs.console) {
        spdlog::sink_ptr sink;
        if (outputs.colour) {
            sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
        } else {
            sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        }
        sink->set_formatter(make_formatter());
        logger->sinks.push_back(std::move(sink));
    }
    const Level min = filter.min_level();
    logger->filter = std::move(filter);
    {
        std::unique_lock lock(g_mutex);
        g_logger = std::move(logger);
    }
    g_min_level.store(static_cast<int>(min), std::memory_order_relaxed);
    return file_ok;
}

void shutdown() {
    std::unique_lock lock(g_mutex);
    if (g_logger) {
        for (auto& sink : g_logger->sinks) {
            sink->flush();
        }
    }
    g_logger.reset();
    g_min_level.store(static_cast<int>(Level::off), std::memory_order_relaxed);
}

bool enabled(std::string_view target, Level level) noexcept {
    if (g_captures.load(std::memory_order_relaxed) > 0) {
        return level != Level::off;
    }
    if (static_cast<int>(level) < g_min_level.load(std::memory_order_relaxed)) {
        return false;
    }
    std::shared_lock lock(g_mutex);
    return g_logger && g_logger->filter.enabled(target, level);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (g_captures.load(std::memory_order_relaxed) > 0) {
        std::lock_guard lock(g_capture_mutex);
        for (auto& state : g_capture_states) {
            std::lock_guard state_lock(state->mutex);
            state->records.push_back({level, std::string(target), std::string(message)});
        }
    }
    std::shared_ptr<Logger> logger;
    {
        std::shared_lock lock(g_mutex);
        logger = g_logger;
    }
    if (!logger || !logger->filter.enabled(target, level)) {
        return;
    }
    std::string line;
    line.reserve(target.size() + 2 + message.size());
    line.append(target).append(": ").append(message);
    const spdlog::details::log_msg msg(spdlog::string_view_t(), to_spdlog(level),
                                       spdlog::string_view_t(line.data(), line.size()));
    for (auto& sink : logger->sinks) {
        try {
            sink->log(msg);
            sink->flush();
        } catch (const std::exception&) {
            // A failing output drops the record; logging never fails the caller.
        }
    }
}

Capture::Capture() : m_state(std::make_shared<State>()) {
    std::lock_guard lock(g_capture_mutex);
    g_capture_states.push_back(m_state);
    g_captures.fetch_add(1);
}

Capture::~Capture() {
    std::lock_guard lock(g_capture_mutex);
    std::erase(g_capture_states, m_state);
    g_captures.fetch_sub(1);
}

std::vector<Capture::Record> Capture::records() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->records;
}

bool Capture::contains(Level level, std::string_view text) const {
    std::lock_guard lock(m_state->mutex);
    return std::any_of(m_state->records.begin(), m_state->records.end(),
                       [&](const Record& r) { return r.level == level && r.message.find(text) != std::string::npos; });
}

}  // namespace swarmkeep::log
