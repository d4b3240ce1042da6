// The text tools of every plugin: regular expressions (RE2, linear time, through
// one process-wide cache of compiled patterns) and the XML reader that turns a
// document into nested element maps.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/detail/database_text.hpp"
#include "plugins/detail/api_families.hpp"
#include "plugins/log_text.hpp"
#include "plugins/xml_reader.hpp"
#include "swarmkeep/base/log.hpp"

namespace plugins::api {

namespace {

using detail::Args;
using rhai::Kind;
using rhai::Value;

// RE2 instructions are 8 bytes each.
constexpr int k_max_program_size = static_cast<int>(max_regex_program_bytes / 8);
constexpr std::size_t k_cache_entries = 64;
// What the process-wide cache may keep however plugins use it: its patterns
// hold at most this many bytes together (one longer than a program may be is
// neither compiled nor kept), and each compiled one at most k_regex_memory
// (RE2's own bound on its program and the state it keeps for matching; past it
// a match takes RE2's slower way, which the charge for matching covers).
constexpr std::size_t k_cache_bytes = std::size_t{1} << 20;
constexpr std::int64_t k_regex_memory = std::int64_t{512} << 10;
// Work of a match counted before it runs: RE2's slowest way through a text
// takes about one step per byte and instruction; 64 such steps count as one
// byte of a native's work, so 4096 as one operation (a 2 MiB text through the
// largest program is then more than a run may do, while a 4 MiB feed through
// a pattern of 100 instructions costs a fifth of one).
constexpr std::size_t k_steps_per_byte_of_work = 64;

struct PatternCache {
    std::mutex lock;
    // A null entry marks a pattern that does not compile.
    std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> entries;
    // The bytes of the patterns it holds.
    std::size_t bytes = 0;
};

PatternCache& cache() {
    static PatternCache c;
    return c;
}

std::shared_ptr<const re2::RE2> compile_uncached(std::string_view pattern) {
    std::string message;
    if (pattern.size() > max_regex_program_bytes) {
        // No pattern this long compiles within the program's size, and reading
        // it would take memory that grows with it.
        message = "pattern is longer than " + std::to_string(max_regex_program_bytes) + " bytes";
        swarmkeep::log::warn(log_target, "plugin regex {} did not compile: {}", log_text(pattern), message);
        return nullptr;
    }
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(k_regex_memory);
    auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) {
        message = re->error();
    } else if (re->ProgramSize() > k_max_program_size) {
        message = "compiled pattern exceeds the size limit of " + std::to_string(max_regex_program_bytes) + " bytes";
    } else {
        return re;
    }
    swarmkeep::log::warn(log_target, "plugin regex {} did not compile: {}", log_text(pattern), log_text(message));
    return nullptr;
}

re2::StringPiece piece(std::string_view text) { return {text.data(), text.size()}; }

// The compiled pattern, the work of matching it against the text counted first.
std::shared_ptr<const re2::RE2> matcher_for(std::string_view pattern, std::string_view text) {
    auto re = compile_regex(pattern);
    if (re != nullptr) {
        const auto program = static_cast<std::size_t>(std::max(re->ProgramSize(), 1));
        rhai::native::charge_work(text.size() * program / k_steps_per_byte_of_work);
    }
    return re;
}

// The groups of the first match (group 0 first), or none.
std::optional<std::vector<re2::StringPiece>> first_match(const re2::RE2& re, std::string_view text) {
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
    if (!re.Match(piece(text), 0, text.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
        return std::nullopt;
    }
    return groups;
}

std::string group_text(const re2::StringPiece& g) { return g.data() == nullptr ? std::string() : std::string(g); }

// --- XML documents as element maps.

struct OpenElement {
    std::string tag;
    rhai::Map attrs;
    std::string text;
    rhai::Array children;
};

constexpr std::size_t k_max_open = 64;

std::string_view without_prefix(std::string_view name) {
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

OpenElement element_of(const xml::Event& e) {
    OpenElement out;
    out.tag = std::string(without_prefix(e.name));
    for (const auto& a : xml::attributes(e.attributes)) {
        out.attrs.insert_or_assign(without_prefix(a.name), Value(xml::unescape(a.value).value_or(std::string())));
    }
    return out;
}

Value finish_element(OpenElement e) {
    rhai::Map m;
    m.insert_or_assign("tag", Value(e.tag));
    m.insert_or_assign("attrs", Value(std::move(e.attrs)));
    m.insert_or_assign("text", Value(core::detail::trim_whitespace(e.text)));
    m.insert_or_assign("children", Value(std::move(e.children)));
    return Value(std::move(m));
}

}  // namespace

std::shared_ptr<const re2::RE2> compile_regex(std::string_view pattern) {
    auto& c = cache();
    const std::lock_guard lock(c.lock);
    if (const auto it = c.entries.find(pattern); it != c.entries.end()) {
        return it->second;
    }
    auto compiled = compile_uncached(pattern);
    if (pattern.size() > max_regex_program_bytes) {
        // Refused without compiling, at once; kept, it would take the room of
        // the patterns that do compile.
        return compiled;
    }
    if (c.entries.size() >= k_cache_entries || c.bytes + pattern.size() > k_cache_bytes) {
        c.entries.clear();
        c.bytes = 0;
    }
    c.entries.emplace(std::string(pattern), compiled);
    c.bytes += pattern.size();
    return compiled;
}

Value parse_xml(std::string_view document) {
    xml::Reader reader(document);
    std::vector<OpenElement> open;
    // A finished element goes to its parent, or is the answer when it is the root.
    auto close = [&](OpenElement e) -> std::optional<Value> {
        Value done = finish_element(std::move(e));
        if (open.empty()) {
            return done;
        }
        open.back().children.push_back(std::move(done));
        return std::nullopt;
    };
    while (true) {
        auto event = reader.next();
        if (!event) {
            return Value();
        }
        switch (event->kind) {
        case xml::Event::Kind::start:
            if (open.size() >= k_max_open) {
                return Value();
            }
            open.push_back(element_of(*event));
            break;
        case xml::Event::Kind::empty:
            if (auto root = close(element_of(*event))) {
                return std::move(*root);
            }
            break;
        case xml::Event::Kind::end: {
            OpenElement e = std::move(open.back());
            open.pop_back();
            if (auto root = close(std::move(e))) {
                return std::move(*root);
            }
            break;
        }
        case xml::Event::Kind::text:
        case xml::Event::Kind::cdata:
            if (!open.empty()) {
                open.back().text.append(event->text);
            }
            break;
        case xml::Event::Kind::reference:
            if (!open.empty()) {
                auto resolved = xml::resolve_reference(event->name);
                open.back().text += resolved ? *resolved : "&" + std::string(event->name) + ";";
            }
            break;
        case xml::Event::Kind::eof:
            return Value();
        }
    }
}

namespace detail {

void install_text_tools(rhai::Engine& engine) {
    add(engine, "regex_match", {Kind::String, Kind::String}, [](Args a) {
        const auto re = matcher_for(a[0].as_string(), a[1].as_string());
        return Value(re != nullptr && re2::RE2::PartialMatch(piece(a[1].as_string()), *re));
    });
    add(engine, "regex_find", {Kind::String, Kind::String}, [](Args a) {
        const auto re = matcher_for(a[0].as_string(), a[1].as_string());
        const auto groups = re != nullptr ? first_match(*re, a[1].as_string()) : std::nullopt;
        return groups ? Value(group_text((*groups)[0])) : Value("");
    });
    add(engine, "regex_captures", {Kind::String, Kind::String}, [](Args a) {
        const auto re = matcher_for(a[0].as_string(), a[1].as_string());
        const auto groups = re != nullptr ? first_match(*re, a[1].as_string()) : std::nullopt;
        rhai::Array out;
        if (groups) {
            for (const auto& g : *groups) {
                out.emplace_back(group_text(g));
            }
        }
        return Value(std::move(out));
    });
    add(engine, "parse_xml", {Kind::String}, [](Args a) { return parse_xml(a[0].as_string()); });
}

}  // namespace detail

}  // namespace plugins::api
