// Reaching outside the client: starting programs, opening files, folders and
// URLs with their default handler, and desktop notifications. The consent to
// execute and notify is the whole protection: nothing here filters what it is
// asked to start or open.
#include "core/toast.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "plugins/detail/api_families.hpp"
#include "plugins/log_text.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/base/quote.hpp"

namespace plugins::api {

namespace {

using detail::Args;
using rhai::Kind;
using rhai::Value;

constexpr std::string_view k_token_marker = "/stream?token=";

bool token_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Each string element is one argument; any other element an empty one in its place.
std::vector<std::string> arguments_of(const rhai::Array& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        out.emplace_back(item.is_string() ? std::string(item.as_string()) : std::string());
    }
    return out;
}

bool open_target(std::string_view plugin, std::string_view target) {
    const std::string shown = redact_stream_tokens(target);
    swarmkeep::log::info(log_target, "{} opens {}", log_text(plugin), log_text(shown));
    if (auto opened = platform::desktop::open_with_default(target); !opened) {
        swarmkeep::log::warn(log_target, "could not open {}: {}", log_text(shown), log_text(opened.error().chain()));
        return false;
    }
    return true;
}

}  // namespace

std::string redact_stream_tokens(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t marker = text.find(k_token_marker, at);
        if (marker == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        const std::size_t token = marker + k_token_marker.size();
        std::size_t end = token;
        while (end < text.size() && token_char(text[end])) {
            ++end;
        }
        out.append(text.substr(at, token - at));
        if (end > token) {
            out += "***";
        }
        at = end;
    }
}

bool run_program(std::string_view plugin, std::string_view program, const std::vector<std::string>& args) {
    std::string line = std::string(plugin) + " runs " + std::string(program);
    if (!args.empty()) {
        line += " with [";
        for (std::size_t i = 0; i < args.size(); ++i) {
            line += (i == 0 ? "" : ", ") + swarmkeep::base::debug_quoted(args[i]);
        }
        line += "]";
    }
    swarmkeep::log::info(log_target, "{}", log_text(redact_stream_tokens(line)));
    if (auto started = platform::spawn_unwaited(program, args); !started) {
        swarmkeep::log::warn(log_target, "{} could not run {}: {}", log_text(plugin), log_text(program),
                             log_text(started.error().chain()));
        return false;
    }
    return true;
}

namespace detail {

void install_execute(rhai::Engine& engine, const std::string& plugin) {
    add(engine, "run", {Kind::String, Kind::Array},
        [plugin](Args a) { return Value(run_program(plugin, a[0].as_string(), arguments_of(a[1].as_array()))); });
    add(engine, "run", {Kind::String}, [plugin](Args a) { return Value(run_program(plugin, a[0].as_string(), {})); });
    add(engine, "open", {Kind::String}, [plugin](Args a) { return Value(open_target(plugin, a[0].as_string())); });
}

void install_notify(rhai::Engine& engine) {
    add(engine, "notify", {Kind::String, Kind::String}, [](Args a) {
        core::toast::show(a[0].as_string(), a[1].as_string());
        return Value();
    });
}

}  // namespace detail

}  // namespace plugins::api
