// Adding torrents from magnet links, .torrent contents and URLs, and fetching
// text over HTTP; a fetch blocks the plugin host's thread while it runs on the
// service's runtime.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "bittorrent/session.hpp"
#include "core/detail/database_text.hpp"
#include "core/detail/text_file.hpp"
#include "core/paths.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "plugins/detail/api_families.hpp"
#include "plugins/log_text.hpp"
#include "swarmkeep/base/log.hpp"
#include "swarmkeep/http/redact.hpp"
#include "swarmkeep/runtime/runtime.hpp"

namespace plugins::api {

namespace bs = bittorrent::session;
namespace fs = std::filesystem;

namespace {

using detail::Args;
using rhai::Kind;
using rhai::Value;

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// --- What a plugin may add.

// The folders the user chose for downloads: the default save folder, the
// incomplete one while it is on, and the folder of every label that has one
// (the watched folder's torrents go to these too).
std::vector<fs::path> download_folders(const core::Configuration& config) {
    namespace settings = core::settings;
    std::vector<fs::path> out{settings::save_folder(config)};
    if (settings::downloads::incomplete_enabled.get(config)) {
        if (auto path = settings::downloads::incomplete_path.read(config); path && !path->empty()) {
            out.emplace_back(*path);
        }
    }
    if (auto labels = core::database::list_labels(config.database())) {
        for (const auto& label : *labels) {
            if (label.save_path_enabled && !label.save_path.empty()) {
                out.emplace_back(label.save_path);
            }
        }
    }
    return out;
}

bs::AddTorrentOptions options_with(const core::Configuration& config, std::optional<std::string> save_path) {
    bs::AddTorrentOptions o;
    o.save_path = std::move(save_path);
    // A plugin keeps what it finds on disk but never writes over it.
    o.refuse_unverified_files = true;
    // Nor does a link in a download folder carry its files out of them.
    o.confined_to = download_folders(config);
    return o;
}

// Why a plugin may not save a torrent there; none when it may: only inside
// the download folders, so that a plugin chooses among the user's places and
// never names a file elsewhere.
std::optional<std::string> save_path_refusal(const core::Configuration& config, std::string_view save_path) {
    const fs::path path(save_path);
    if (path.is_absolute()) {
        const fs::path target = core::paths::resolved(path);
        for (const auto& folder : download_folders(config)) {
            if (folder.is_absolute() && core::paths::within(target, core::paths::resolved(folder))) {
                return std::nullopt;
            }
        }
    }
    return "the save path " + std::string(save_path) + " is not inside a download folder";
}

// How many torrents one plugin has handed to the service in this run of the
// program (reloads included): a plugin that adds without end would fill the
// list, the disk and the trackers' logs.
class AddCounts {
public:
    // Whether the plugin may hand over one more; the first refusal is logged.
    bool has_room(const std::string& plugin) {
        const std::lock_guard lock(m_lock);
        auto& n = m_added[plugin];
        if (n < max_adds_per_plugin_and_run) {
            return true;
        }
        if (n == max_adds_per_plugin_and_run) {
            ++n;
            swarmkeep::log::warn(log_target,
                                 "plugin {} has added {} torrents in this run, the most a plugin may; it adds no "
                                 "more until the program starts again",
                                 log_text(plugin), max_adds_per_plugin_and_run);
        }
        return false;
    }
    void count(const std::string& plugin) {
        const std::lock_guard lock(m_lock);
        ++m_added[plugin];
    }

private:
    std::mutex m_lock;
    std::map<std::string, std::size_t, std::less<>> m_added;
};

AddCounts& add_counts() {
    static AddCounts counts;
    return counts;
}

// What the adding functions of one plugin keep.
struct Adder {
    detail::Service service;
    core::Configuration config;
    std::string plugin;

    // Whether an add saved at save_path (none: the default folder) may go ahead.
    [[nodiscard]] bool may_add(const std::optional<std::string>& save_path) const {
        if (save_path) {
            if (auto why = save_path_refusal(config, *save_path)) {
                swarmkeep::log::warn(log_target, "plugin {}: torrent not added: {}", log_text(plugin), log_text(*why));
                return false;
            }
        }
        return add_counts().has_room(plugin);
    }
    // Hands the torrent to the service, counted.
    bool add(bs::TorrentSource source, bs::AddTorrentOptions options) const {
        add_counts().count(plugin);
        return service->add_torrent(std::move(source), std::move(options));
    }
};

// The options map of add_torrent_url.
struct UrlOptions {
    std::optional<std::string> save_path;
    std::optional<std::string> label;
    bool paused = false;
};

UrlOptions url_options(const rhai::Map& map) {
    UrlOptions o;
    if (auto s = map_string(map, "save_path"); !s.empty()) {
        o.save_path = std::move(s);
    }
    if (auto l = map_string(map, "label"); !l.empty()) {
        o.label = std::move(l);
    }
    const std::string paused = ascii_lower(map_string(map, "paused"));
    o.paused = !paused.empty() && paused != "0" && paused != "false";
    return o;
}

bool fetch_and_add_torrent(const Adder& adder, const swarmkeep_http::HttpClient& client, std::string_view url,
                           const UrlOptions& given, const rhai::Engine::TimeLeft& time_left) {
    bs::Session& service = *adder.service;
    bs::AddTorrentOptions options = options_with(adder.config, given.save_path);
    options.start = !given.paused;
    if (given.label) {
        options.label_id = service.label_id_by_name(*given.label);
        if (!options.label_id) {
            swarmkeep::log::warn(log_target, "add_torrent_url: no label named {}", log_text(*given.label));
        }
    }
    if (!adder.may_add(options.save_path)) {
        return false;
    }
    const std::string trimmed(core::detail::trim_whitespace(url));
    if (ascii_lower(trimmed).starts_with("magnet:")) {
        return adder.add(bs::Magnet{trimmed}, options);
    }
    auto fetched = detail::fetch_url(service, client, trimmed, time_left);
    // Download links often carry a passkey in their query: it stays out of the log.
    const std::string shown = swarmkeep_http::redact_url(trimmed);
    if (fetched.failure) {
        swarmkeep::log::warn(log_target, "add_torrent_url: {}: {}", log_text(shown), log_text(*fetched.failure));
        return false;
    }
    if (fetched.status < 200 || fetched.status > 299) {
        swarmkeep::log::warn(log_target, "add_torrent_url: {} returned {}", log_text(shown), fetched.status);
        return false;
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(fetched.body.data());
    return adder.add(bs::TorrentFile{std::vector<std::byte>(bytes, bytes + fetched.body.size())}, options);
}

// What a fetching function keeps: the client goes before the service whose
// runtime it runs on.
struct Fetcher {
    detail::Service service;
    swarmkeep_http::HttpClient client;
    rhai::Engine::TimeLeft time_left;
};

struct UrlAdder {
    Adder adder;
    swarmkeep_http::HttpClient client;
    rhai::Engine::TimeLeft time_left;
};

Value fetch_map(bool ok, std::int64_t status, std::string body, std::string error) {
    rhai::Map m;
    m.insert_or_assign("ok", Value(ok));
    m.insert_or_assign("status", Value(status));
    m.insert_or_assign("body", Value(body));
    m.insert_or_assign("error", Value(error));
    return Value(std::move(m));
}

bool add_file(const Adder& adder, std::string_view content, std::optional<std::string> save_path) {
    const std::string_view text = core::detail::trim_whitespace(content);
    auto bytes = decode_base64(text, true);
    if (!bytes) {
        bytes = decode_base64(text, false);
    }
    if (!bytes || !adder.may_add(save_path)) {
        return false;
    }
    return adder.add(bs::TorrentFile{std::move(*bytes)}, options_with(adder.config, std::move(save_path)));
}

bool add_magnet(const Adder& adder, std::string_view link, std::optional<std::string> save_path) {
    if (!adder.may_add(save_path)) {
        return false;
    }
    return adder.add(bs::Magnet{std::string(link)}, options_with(adder.config, std::move(save_path)));
}

}  // namespace

std::optional<std::vector<std::byte>> decode_base64(std::string_view text, bool padded) {
    std::size_t pad = 0;
    if (padded) {
        if (text.size() % 4 != 0) {
            return std::nullopt;
        }
        while (pad < 2 && !text.empty() && text.back() == '=') {
            text.remove_suffix(1);
            ++pad;
        }
    }
    if (text.size() % 4 == 1 || (padded && (text.size() + pad) % 4 != 0)) {
        return std::nullopt;
    }
    std::vector<std::byte> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int d = base64_digit(c);
        if (d < 0) {
            return std::nullopt;
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::byte>((acc >> bits) & 0xFF));
        }
    }
    // The bits left over must be zero, as a canonical encoder writes them.
    if ((acc & ((1U << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

namespace detail {

Fetched fetch_url(bs::Session& service, const swarmkeep_http::HttpClient& client, std::string_view url,
                  const rhai::Engine::TimeLeft& time_left) {
    const std::string trimmed(core::detail::trim_whitespace(url));
    const std::string lower = ascii_lower(trimmed);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
        return {"only http and https URLs can be fetched"};
    }
    swarmkeep_http::Request request(trimmed, max_fetch_bytes);
    std::chrono::milliseconds limit = std::chrono::seconds(30);
    if (const auto left = time_left ? time_left() : std::nullopt) {
        // At least a millisecond: a limit of zero would be none at all.
        limit = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*left), std::chrono::milliseconds(1),
                           limit);
    }
    request.timeout = limit;
    auto response = swarmkeep::runtime::block_on(service.runtime(), client.get(std::move(request)));
    if (!response) {
        if (swarmkeep_http::errc_of(response.error()) == swarmkeep_http::Errc::body_too_large) {
            return {"response is larger than " + std::to_string(max_fetch_bytes) + " bytes"};
        }
        return {response.error().chain()};
    }
    return {std::nullopt, response->status, std::move(response->body)};
}

void install_add(rhai::Engine& engine, const Service& service, const core::Configuration& config,
                 const std::string& plugin) {
    auto adder = std::make_shared<const Adder>(Adder{service, config, plugin});
    add(engine, "add_magnet", {Kind::String},
        [adder](Args a) { return Value(add_magnet(*adder, a[0].as_string(), std::nullopt)); });
    add(engine, "add_magnet", {Kind::String, Kind::String},
        [adder](Args a) { return Value(add_magnet(*adder, a[0].as_string(), std::string(a[1].as_string()))); });
    add(engine, "add_torrent_file", {Kind::String},
        [adder](Args a) { return Value(add_file(*adder, a[0].as_string(), std::nullopt)); });
    add(engine, "add_torrent_file", {Kind::String, Kind::String},
        [adder](Args a) { return Value(add_file(*adder, a[0].as_string(), std::string(a[1].as_string()))); });
}

void install_http_get(rhai::Engine& engine, const Service& service, const swarmkeep_http::HttpClient& client) {
    auto f = std::make_shared<const Fetcher>(Fetcher{service, client, engine.time_left_reader()});
    add(engine, "http_get", {Kind::String}, [f](Args a) {
        auto fetched = fetch_url(*f->service, f->client, a[0].as_string(), f->time_left);
        if (fetched.failure) {
            return fetch_map(false, 0, "", std::move(*fetched.failure));
        }
        if (!i18n::detail::is_valid_utf8(fetched.body)) {
            return fetch_map(false, 0, "", "response was not valid UTF-8");
        }
        const bool ok = fetched.status >= 200 && fetched.status <= 299;
        return fetch_map(ok, fetched.status, std::move(fetched.body), "");
    });
}

void install_add_torrent_url(rhai::Engine& engine, const Service& service, const swarmkeep_http::HttpClient& client,
                             const core::Configuration& config, const std::string& plugin) {
    auto f =
        std::make_shared<const UrlAdder>(UrlAdder{Adder{service, config, plugin}, client, engine.time_left_reader()});
    add(engine, "add_torrent_url", {Kind::String},
        [f](Args a) { return Value(fetch_and_add_torrent(f->adder, f->client, a[0].as_string(), {}, f->time_left)); });
    add(engine, "add_torrent_url", {Kind::String, Kind::String}, [f](Args a) {
        return Value(fetch_and_add_torrent(f->adder, f->client, a[0].as_string(),
                                           UrlOptions{std::string(a[1].as_string()), std::nullopt, false},
                                           f->time_left));
    });
    add(engine, "add_torrent_url", {Kind::String, Kind::Map}, [f](Args a) {
        return Value(
            fetch_and_add_torrent(f->adder, f->client, a[0].as_string(), url_options(a[1].as_map()), f->time_left));
    });
}

}  // namespace detail

}  // namespace plugins::api
