// The built-in RSS plugin reading one large feed with every article kept (the
// Refresh button with "Keep per feed" at 0): the operations of that run per RSS
// item and per Atom entry, the largest feed that loads within a plugin run's
// operations, and the wall time of one load of ITEMS items. The plugin runs in
// an engine with the plugin host's limits (its clock limit off, so that only
// the operations decide) and the host's XML reader; the fetch, the store and
// the window functions are stand-ins that cost what the host's cost.
//
//   bench_rss_feed [ITEMS] [RUNS]     prints one line per feed kind
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugins/api.hpp"
#include "plugins/builtins.hpp"
#include "plugins/loader.hpp"
#include "rhai/engine.hpp"

namespace {

using rhai::Kind;
using rhai::NativeResult;
using rhai::Value;
using Args = std::span<const Value>;

constexpr const char* k_feed = "http://127.0.0.1/feed.xml";

std::string rss_script() {
    for (const auto& b : plugins::builtin_plugins()) {
        if (b.name == "rss") {
            return std::string(b.script);
        }
    }
    return {};
}

// Items as torrent sites publish them.
std::string rss_item(int i) {
    const std::string n = std::to_string(i);
    return "<item><title>Show.Name.S01E" + n + ".1080p.WEB.h264-GROUP</title><link>https://example.org/view/" + n +
           "</link><guid isPermaLink=\"false\">https://example.org/view/" + n +
           "</guid><pubDate>Mon, 01 Jan 2024 00:00:00 +0000</pubDate><description>Show Name S01E" + n +
           " 1080p WEB h264 GROUP, 1.2 GB</description><enclosure url=\"https://example.org/get/" + n +
           ".torrent\" length=\"1234567\" type=\"application/x-bittorrent\"/></item>\n";
}

std::string atom_entry(int i) {
    const std::string n = std::to_string(i);
    return "<entry><title>Show.Name.S01E" + n +
           ".1080p.WEB.h264-GROUP</title><link rel=\"alternate\" href=\"https://example.org/get/" + n +
           ".torrent\"/><id>urn:uuid:" + n +
           "</id><updated>2024-01-02T00:00:00Z</updated><author><name>uploader</name></author><summary>Show Name S01E" +
           n + " 1080p</summary></entry>\n";
}

std::string rss_feed(int items) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Shows</title>"
        "<link>https://example.org/</link><description>Shows</description>\n";
    for (int i = 0; i < items; ++i) {
        s += rss_item(i);
    }
    return s + "</channel></rss>";
}

std::string atom_feed(int items) {
    std::string s = "<?xml version=\"1.0\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Shows</title>\n";
    for (int i = 0; i < items; ++i) {
        s += atom_entry(i);
    }
    return s + "</feed>";
}

struct Outcome {
    bool loaded = false;
    std::string status;  // the last status line the plugin showed
};

// One Refresh of the selected feed, whose body is `body`, within `operations`.
Outcome refresh(const std::string& body, std::uint64_t operations) {
    rhai::Engine engine;
    rhai::Limits limits = plugins::plugin_limits();
    limits.max_operations = operations;
    limits.max_run_seconds = 0;
    engine.set_limits(limits);
    engine.register_fn("parse_xml", {Kind::String},
                       [](Args a) -> NativeResult { return plugins::api::parse_xml(a[0].as_string()); });
    engine.register_fn("http_get", {Kind::String}, [&body](Args) -> NativeResult {
        rhai::Map m;
        m.insert_or_assign("ok", Value(true));
        m.insert_or_assign("status", Value(std::int64_t{200}));
        m.insert_or_assign("error", Value(std::string()));
        m.insert_or_assign("body", Value(body));
        return Value(std::move(m));
    });
    engine.register_fn("data_get", {Kind::String}, [](Args a) -> NativeResult {
        const auto key = a[0].as_string();
        if (key == "set.articles") {
            return Value(std::string("0"));
        }
        return key == "feeds" || key == "selected" ? Value(std::string(k_feed)) : Value();
    });
    engine.register_fn("data_set", {Kind::String, Kind::String}, [](Args) -> NativeResult { return Value(true); });
    for (std::size_t n = 1; n <= 4; ++n) {
        engine.register_fn("t", std::vector<Kind>(n, Kind::Any), [](Args a) -> NativeResult {
            std::string text(a[0].as_string());
            for (std::size_t i = 1; i < a.size(); ++i) {
                text += ' ';
                text += a[i].to_string();
            }
            return Value(text);
        });
    }
    auto status = std::make_shared<std::string>();
    engine.register_fn("ui_status", {Kind::Any}, [status](Args a) -> NativeResult {
        *status = a[0].to_string();
        return Value();
    });
    for (const char* name : {"ui_rows", "ui_groups", "ui_buttons", "ui_input", "log"}) {
        engine.register_fn(name, {Kind::Any}, [](Args) -> NativeResult { return Value(); });
    }
    auto script = engine.compile(rss_script());
    rhai::Scope scope;
    if (!script || !engine.run(*script, scope)) {
        std::fprintf(stderr, "the RSS plugin did not load\n");
        std::exit(1);
    }
    scope.set("selected", Value(std::string(k_feed)));
    scope.set("feeds", Value(rhai::Array{Value(std::string(k_feed))}));
    auto done = engine.call_fn(*script, scope, "on_ui_button", {Value(std::string("refresh")), Value(std::string())});
    return {done.has_value(), done ? *status : done.error().to_string()};
}

// The fewest operations with which the refresh runs to its end.
std::uint64_t least_operations(const std::string& body) {
    std::uint64_t low = 1;
    std::uint64_t high = 1 << 16;
    while (!refresh(body, high).loaded) {
        low = high + 1;
        high *= 2;
    }
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (refresh(body, mid).loaded) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return high;
}

}  // namespace

int main(int argc, char** argv) {
    const int items = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::uint64_t budget = plugins::plugin_limits().max_operations;
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    struct Kind {
        const char* name;
        std::string (*feed)(int);
    };
    for (const Kind& k : {Kind{"rss", rss_feed}, Kind{"atom", atom_feed}}) {
        // Per item from two sizes, so that what every run costs drops out.
        const std::uint64_t small = least_operations(k.feed(100));
        const std::uint64_t large = least_operations(k.feed(1100));
        const double per_item = static_cast<double>(large - small) / 1000.0;
        const double fixed = static_cast<double>(small) - 100 * per_item;
        const double bytes = static_cast<double>(k.feed(1100).size() - k.feed(100).size()) / 1000.0;
        const std::string body = k.feed(items);
        std::vector<double> ms;
        Outcome last;
        for (int r = 0; r < runs; ++r) {
            const auto start = std::chrono::steady_clock::now();
            last = refresh(body, budget);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf(
            "%s: %.0f bytes/item, %.1f operations/item (+%.0f per run), largest feed %d items; "
            "%d items: %s, median %.1f ms\n",
            k.name, bytes, per_item, fixed, static_cast<int>((static_cast<double>(budget) - fixed) / per_item), items,
            last.loaded ? "loaded" : last.status.c_str(), ms[ms.size() / 2]);
    }
    return 0;
}
