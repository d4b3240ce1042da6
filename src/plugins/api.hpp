// The plugin script API: the native functions a plugin's engine gets, only those
// its granted permissions allow. A function that is not granted is never
// installed, so calling it fails with the engine's function-not-found error;
// nothing checks a permission while it runs.
//
// Every function runs on the plugin host's thread and calls the torrent service,
// the settings or the desktop synchronously; http_get and add_torrent_url block
// for up to 30 seconds while the request runs on the service's runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/configuration.hpp"
#include "core/plugin_strings.hpp"
#include "plugins/permissions.hpp"
#include "rhai/engine.hpp"

namespace bittorrent::session {
class Session;
struct TorrentSummary;
}  // namespace bittorrent::session

namespace re2 {
class RE2;
}

namespace plugins::api {

// Log target of the record about a missing HTTP client and the adds refused.
inline constexpr std::string_view log_target = "ferrowisp_gui::plugins::api";

// The most torrents one plugin may hand to the service in one run of the program.
inline constexpr std::size_t max_adds_per_plugin_and_run = 200;
// Log target of the scripts' own lines (log) and of the surplus menu entries.
inline constexpr std::string_view script_log_target = "plugin";

// What registration gets for one plugin.
struct ApiInputs {
    std::shared_ptr<bittorrent::session::Session> service;  // never null
    core::Configuration config;
    std::string plugin;
    PermissionSet granted;
    strings::Table strings;
};

// Installs the plugin API into the engine (the name `register` is C++'s own).
// The set of functions is fixed from then on.
void register_api(rhai::Engine& engine, const ApiInputs& inputs);

// The text under the entry of a script map; the empty text when the entry is
// missing or holds anything but a string.
[[nodiscard]] std::string map_string(const rhai::Map& map, std::string_view key);

// --- The pieces behind the functions, for their callers and tests.

// One torrent row as the script's torrent map (18 entries).
[[nodiscard]] rhai::Value torrent_to_map(const bittorrent::session::TorrentSummary& row);

// The torrent's files as the web remote lists them: index, name, length,
// progress and the stored priority (Normal when none is stored).
struct FileRow {
    std::uint64_t index = 0;
    std::string name;
    std::uint64_t length = 0;
    float progress = 0;
    std::int64_t priority = 1;
};
[[nodiscard]] std::vector<FileRow> file_rows(const bittorrent::session::Session& service,
                                             const core::Configuration& config, std::string_view info_hash);

// A JSON document as a script value: null is (), integers that fit in 64 bits
// are ints, other numbers floats; () for anything that is not one JSON document
// or nests 128 arrays and objects or more. An array or object of more entries
// than max_array or max_map (0: no bound) ends the parse: the answer is then
// that container as far as it was built (one entry past its bound), for the
// engine's size check to refuse, so that a huge document is never built whole.
[[nodiscard]] rhai::Value parse_json(std::string_view text, std::size_t max_array = 0, std::size_t max_map = 0);

// The root element of an XML document as nested element maps (tag, attrs, text,
// children), or () when it does not parse or nests more than 64 elements.
[[nodiscard]] rhai::Value parse_xml(std::string_view document);

// The compiled pattern from the process-wide cache, compiled on first use; null
// when it does not compile (logged once per cache life of the pattern).
[[nodiscard]] std::shared_ptr<const re2::RE2> compile_regex(std::string_view pattern);

// The largest compiled pattern accepted, in bytes of RE2 program (8 bytes an
// instruction).
inline constexpr std::size_t max_regex_program_bytes = 65536;

// The standard Base64 alphabet (RFC 4648), with the "=" padding required or
// forbidden; none for anything else (other alphabets, stray bits).
[[nodiscard]] std::optional<std::vector<std::byte>> decode_base64(std::string_view text, bool padded);

// Every stream URL in the text with its token written as "***", for log lines.
[[nodiscard]] std::string redact_stream_tokens(std::string_view text);

// Starts a program for the plugin without waiting for it, logging the start
// (tokens redacted) or why it failed; true when it started.
bool run_program(std::string_view plugin, std::string_view program, const std::vector<std::string>& args);

}  // namespace plugins::api
