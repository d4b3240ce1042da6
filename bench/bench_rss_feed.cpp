// The built-in RSS plugin reading one large feed with every article kept (the
// Refresh button with "Keep per feed" at 0): the operations of that run per RSS
// item and per Atom entry, the largest feed that loads within a plugin run's
// operations, and the wall time of one load of ITEMS items. Then the
// auto-downloader's sweep over one such feed (a tick with nothing selected):
// its operations per article for one rule and for four, with the "seen" list
// empty and full, and with one article in ten added, and the largest feed one
// sweep gets through. The plugin runs in an engine with the plugin host's
// limits (its clock limit off, so that only the operations decide), the host's
// XML reader and regular expressions; the fetch, the store, the add and the
// window functions are stand-ins that cost what the host's cost.
//
//   bench_rss_feed [ITEMS] [RUNS]     prints one line per feed kind and sweep
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugins/api.hpp"
#include "plugins/builtins.hpp"
#include "plugins/detail/api_families.hpp"
#include "plugins/loader.hpp"
#include "rhai/engine.hpp"
#include "support/everyday_feed.hpp"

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

std::string rss_feed(int items) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>Shows</title>"
        "<link>https://example.org/</link><description>Shows</description>\n";
    for (int i = 0; i < items; ++i) {
        s += plugins_test::everyday_rss_item(i);
    }
    return s + "</channel></rss>";
}

std::string atom_feed(int items) {
    std::string s = "<?xml version=\"1.0\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Shows</title>\n";
    for (int i = 0; i < items; ++i) {
        s += plugins_test::everyday_atom_entry(i);
    }
    return s + "</feed>";
}

struct Outcome {
    bool loaded = false;
    std::string status;  // the last status line the plugin showed
};

// What one run is given: the plugin's store and the event it handles.
struct Setup {
    std::map<std::string, std::string> data;
    bool sweep = false;  // a tick that sweeps, with nothing selected; else Refresh
};

// One run over the selected feed, whose body is `body`, within `operations`.
Outcome run(const std::string& body, const Setup& setup, std::uint64_t operations) {
    rhai::Engine engine;
    rhai::Limits limits = plugins::plugin_limits();
    limits.max_operations = operations;
    limits.max_run_seconds = 0;
    engine.set_limits(limits);
    plugins::api::detail::install_text_tools(engine);
    engine.register_fn("http_get", {Kind::String}, [&body](Args) -> NativeResult {
        rhai::Map m;
        m.insert_or_assign("ok", Value(true));
        m.insert_or_assign("status", Value(std::int64_t{200}));
        m.insert_or_assign("error", Value(std::string()));
        m.insert_or_assign("body", Value(body));
        return Value(std::move(m));
    });
    auto data = std::make_shared<std::map<std::string, std::string>>(setup.data);
    (*data)["set.articles"] = "0";
    (*data)["set.interval"] = "1";
    (*data)["feeds"] = k_feed;
    engine.register_fn("data_get", {Kind::String}, [data](Args a) -> NativeResult {
        const auto it = data->find(std::string(a[0].as_string()));
        return it == data->end() ? Value() : Value(it->second);
    });
    engine.register_fn("data_set", {Kind::String, Kind::String}, [data](Args a) -> NativeResult {
        (*data)[std::string(a[0].as_string())] = std::string(a[1].as_string());
        return Value(true);
    });
    engine.register_fn("data_remove", {Kind::String}, [data](Args a) -> NativeResult {
        data->erase(std::string(a[0].as_string()));
        return Value();
    });
    engine.register_fn("add_torrent_url", {Kind::String, Kind::Map}, [](Args) -> NativeResult { return Value(true); });
    engine.register_fn("now", {}, [](Args) -> NativeResult { return Value(std::int64_t{1'700'000'000}); });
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
    engine.register_fn("notify", {Kind::String, Kind::String}, [](Args) -> NativeResult { return Value(); });
    auto script = engine.compile(rss_script());
    rhai::Scope scope;
    if (!script || !engine.run(*script, scope)) {
        std::fprintf(stderr, "the RSS plugin did not load\n");
        std::exit(1);
    }
    scope.set("selected", Value(std::string(setup.sweep ? "" : k_feed)));
    scope.set("feeds", Value(rhai::Array{Value(std::string(k_feed))}));
    auto done = setup.sweep ? engine.call_fn(*script, scope, "on_tick", {})
                            : engine.call_fn(*script, scope, "on_ui_button",
                                             {Value(std::string("refresh")), Value(std::string())});
    return {done.has_value(), done ? *status : done.error().to_string()};
}

// The fewest operations with which the run goes to its end.
std::uint64_t least_operations(const std::string& body, const Setup& setup) {
    std::uint64_t low = 1;
    std::uint64_t high = 1 << 16;
    while (!run(body, setup, high).loaded) {
        low = high + 1;
        high *= 2;
    }
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (run(body, setup, mid).loaded) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return high;
}

// A stored rule line: the thirteen fields, TAB-separated.
std::string rule(const std::string& name, const std::string& must, const std::string& must_not, bool regex,
                 const std::string& episodes, bool smart, const std::string& feeds) {
    return "1\t" + name + "\t" + must + "\t" + must_not + "\t\t" + (regex ? "1" : "0") + "\t" + episodes + "\t" +
           (smart ? "1" : "0") + "\t0\t\t0\t" + feeds + "\t0";
}

// Rules as people write them, none of which takes an article of the bench's
// feed: another show by either of its names with an episode filter and the
// smart filter, a pattern, this show in another quality, and this show in a
// season it has not reached, for another feed and this one.
const std::vector<std::string>& rules_taking_nothing() {
    static const std::vector<std::string> rules = {
        rule("other", "other.show|other.series 1080p", "cam", false, "1x", true, ""),
        rule("docs", "(?i)^documentary[ ._]", "", true, "", false, ""),
        rule("720p", "show.name 720p", "", false, "", false, ""),
        rule("next", "show.name", "", false, "2x", true, std::string("http://127.0.0.1/other.xml, ") + k_feed),
    };
    return rules;
}

std::string lines(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& l : list) {
        out += out.empty() ? "" : "\n";
        out += l;
    }
    return out;
}

// Links the auto-downloader took from other feeds, as many as it keeps.
std::string full_seen() {
    std::vector<std::string> links;
    for (int i = 0; i < 500; ++i) {
        links.push_back("https://example.net/download/" + std::to_string(100000 + i) + ".torrent");
    }
    return lines(links);
}

struct Sweep {
    const char* name;
    std::vector<std::string> rules;
    bool seen_full;
};

// The operations a run takes per item (from two feed sizes, so that what every
// run costs drops out) and the rest, the fixed part.
struct PerItem {
    double per_item;
    double fixed;
    [[nodiscard]] int largest(std::uint64_t budget) const {
        return static_cast<int>((static_cast<double>(budget) - fixed) / per_item);
    }
};

PerItem per_item(std::string (*feed)(int), const Setup& setup) {
    const std::uint64_t small = least_operations(feed(100), setup);
    const std::uint64_t large = least_operations(feed(1100), setup);
    const double per = static_cast<double>(large - small) / 1000.0;
    return {per, static_cast<double>(small) - 100 * per};
}

double median_ms(const std::string& body, const Setup& setup, std::uint64_t budget, int runs, Outcome& last) {
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        last = run(body, setup, budget);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int items = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::uint64_t budget = plugins::plugin_limits().max_operations;
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    // One in ten of the feed's titles ends its episode number in 0.
    const std::string every_tenth = rule("tenth", "0\\.1080p", "", true, "", false, "");
    const std::vector<std::string> one = {rules_taking_nothing()[0]};
    std::vector<std::string> five = rules_taking_nothing();
    five.push_back(every_tenth);
    const std::vector<Sweep> sweeps = {
        {"1 rule, seen empty", one, false},
        {"1 rule, seen full", one, true},
        {"4 rules, seen empty", rules_taking_nothing(), false},
        {"4 rules, seen full", rules_taking_nothing(), true},
        {"4 rules + 1 adding every 10th, seen full", five, true},
    };
    struct Case {
        std::string name;
        std::string (*feed)(int);
        Setup setup;
    };
    std::vector<Case> cases = {{"rss", rss_feed, {}}, {"atom", atom_feed, {}}};
    for (const Sweep& s : sweeps) {
        Case c{std::string("sweep, ") + s.name, rss_feed, {}};
        c.setup.sweep = true;
        c.setup.data["rules"] = lines(s.rules);
        if (s.seen_full) {
            c.setup.data["seen"] = full_seen();
        }
        cases.push_back(std::move(c));
    }
    // The operation counts do not depend on timing: they are found side by side.
    std::vector<std::future<PerItem>> costs;
    for (const Case& c : cases) {
        costs.push_back(std::async(std::launch::async, [&c] { return per_item(c.feed, c.setup); }));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const PerItem cost = costs[i].get();
        Outcome last;
        const double ms = median_ms(c.feed(items), c.setup, budget, runs, last);
        if (!c.setup.sweep) {
            const double bytes = static_cast<double>(c.feed(1100).size() - c.feed(100).size()) / 1000.0;
            std::printf(
                "%s: %.0f bytes/item, %.1f operations/item (+%.0f per run), largest feed %d items; "
                "%d items: %s, median %.1f ms\n",
                c.name.c_str(), bytes, cost.per_item, cost.fixed, cost.largest(budget), items,
                last.loaded ? "loaded" : last.status.c_str(), ms);
        } else {
            std::printf(
                "%s: %.1f operations/article (+%.0f per run), largest feed %d articles; "
                "%d articles: %s, median %.1f ms\n",
                c.name.c_str(), cost.per_item, cost.fixed, cost.largest(budget), items,
                last.loaded ? "swept" : last.status.c_str(), ms);
        }
    }
    return 0;
}
