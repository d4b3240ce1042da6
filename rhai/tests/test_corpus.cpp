// Scripts taken from Rhai's own test-suite, each with the result Rhai gives, kept
// as fixture files in tests/data/corpus/ (one per file of that suite). A file is a
// list of groups (`=== name`, the test the scripts come from), each a list of
// scripts, every one ended by the line giving what it must do:
//
//   => 42               its value, as the debug text (so 1, 1.0 and "1" differ)
//   => !  / !Kind / !Kind:text   an error (of that kind, whose message has text)
//   => ok               it runs without error, whatever its value
//   => compiles         it compiles (it is not run)
//   => prints a|b       its print and debug lines, joined by |
//
// Lines before the script starting with `@` set the engine's limits for it
// (`@max_operations 500`), or with `@scope` give a statement run first in the
// scope the script then runs in (what Rhai's tests push into their scope), or
// with `@module "name" text` give the text of a module that `import "name"`
// loads (Rhai's tests make such modules from scripts of their own). Where this interpreter knowingly gives something
// else, the expected line is followed by `differs: <outcome>`, which is then what it must give (the library's README
// says why), so that the case is still checked.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "script_case.hpp"

namespace {

struct CorpusCase {
    std::string name;
    std::string script;
    std::string expected;
    std::string differs;  // empty unless a known difference
    std::vector<std::pair<std::string, std::uint64_t>> limits;
    std::vector<std::string> scope;
    std::map<std::string, std::string> modules;
};

std::ostream& operator<<(std::ostream& os, const CorpusCase& c) { return os << c.name; }

std::string trim_blank_lines(const std::string& text) {
    const auto first = text.find_first_not_of('\n');
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of('\n');
    return text.substr(first, last - first + 1);
}

std::string identifier(std::string text) {
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u)) {
            c = '_';
        }
    }
    return text;
}

void parse_file(const std::filesystem::path& path, std::vector<CorpusCase>& out) {
    std::ifstream in(path);
    const std::string file = identifier(path.stem().string());
    std::string group = "top";
    std::map<std::string, int> counts;
    std::string script;
    std::vector<std::pair<std::string, std::uint64_t>> limits;
    std::vector<std::string> scope;
    std::map<std::string, std::string> modules;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("=== ")) {
            group = identifier(line.substr(4));
            script.clear();
            limits.clear();
            scope.clear();
            modules.clear();
        } else if (line.starts_with("=> ")) {
            CorpusCase c;
            c.name = file + "_" + group + "_" + std::to_string(++counts[group]);
            c.script = trim_blank_lines(script);
            c.expected = line.substr(3);
            c.limits = std::move(limits);
            c.scope = std::move(scope);
            c.modules = std::move(modules);
            out.push_back(std::move(c));
            script.clear();
            limits.clear();
            scope.clear();
            modules.clear();
        } else if (line.starts_with("differs: ") && !out.empty() && trim_blank_lines(script).empty()) {
            out.back().differs = line.substr(9);
        } else if (line.starts_with("@module \"") && trim_blank_lines(script).empty()) {
            const auto close = line.find('"', 9);
            modules[line.substr(9, close - 9)] = line.substr(close + 2);
        } else if (line.starts_with("@scope ") && trim_blank_lines(script).empty()) {
            scope.push_back(line.substr(7));
        } else if (line.starts_with("@") && trim_blank_lines(script).empty()) {
            std::istringstream words(line.substr(1));
            std::string name;
            std::uint64_t value = 0;
            words >> name >> value;
            limits.emplace_back(name, value);
        } else {
            script += line;
            script += '\n';
        }
    }
}

std::vector<CorpusCase> load_corpus() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(FW_TEST_DATA_DIR "/corpus")) {
        if (entry.path().extension() == ".txt") {
            files.push_back(entry.path());
        }
    }
    std::ranges::sort(files);
    std::vector<CorpusCase> cases;
    for (const auto& f : files) {
        parse_file(f, cases);
    }
    return cases;
}

const std::vector<CorpusCase>& corpus() {
    static const std::vector<CorpusCase> cases = load_corpus();
    return cases;
}

bool apply_limit(rhai::Limits& l, const std::string& name, std::uint64_t v) {
    const std::map<std::string, std::function<void()>> setters = {
        {"max_operations", [&] { l.max_operations = v; }},
        {"max_call_levels", [&] { l.max_call_levels = static_cast<std::uint32_t>(v); }},
        {"max_expr_depth", [&] { l.max_expr_depth = static_cast<std::uint32_t>(v); }},
        {"max_function_expr_depth", [&] { l.max_function_expr_depth = static_cast<std::uint32_t>(v); }},
        {"max_string_size", [&] { l.max_string_size = v; }},
        {"max_array_size", [&] { l.max_array_size = v; }},
        {"max_map_size", [&] { l.max_map_size = v; }},
        {"max_variables", [&] { l.max_variables = v; }},
        {"max_functions", [&] { l.max_functions = v; }},
        {"max_modules", [&] { l.max_modules = v; }},
    };
    const auto it = setters.find(name);
    if (it == setters.end()) {
        return false;
    }
    it->second();
    return true;
}

std::expected<rhai::Value, rhai::Error> run(rhai::Engine& engine, const CorpusCase& c) {
    if (c.scope.empty()) {
        return engine.eval(c.script);
    }
    rhai::Scope scope;
    for (const std::string& statement : c.scope) {
        const auto setup = engine.compile(statement);
        if (!setup || !engine.run(*setup, scope)) {
            return std::unexpected(rhai::Error{rhai::ErrorKind::Runtime, "scope setup failed: " + statement});
        }
    }
    const auto script = engine.compile(c.script);
    if (!script) {
        return std::unexpected(script.error());
    }
    return engine.run(*script, scope);
}

// What the script gave, in the form of an expected line, guided by that line's form.
std::string outcome_of(const CorpusCase& c, std::string_view expected) {
    rhai_test::CapturingEngine e;
    rhai::Limits limits;
    for (const auto& [name, value] : c.limits) {
        if (!apply_limit(limits, name, value)) {
            return "unknown limit " + name;
        }
    }
    e.engine.set_limits(limits);
    if (!c.modules.empty()) {
        e.engine.set_module_resolver(
            [&c](std::string_view path, std::string_view) -> std::expected<rhai::ModuleSource, std::string> {
                const auto it = c.modules.find(std::string(path));
                if (it == c.modules.end()) {
                    return std::unexpected("no module " + std::string(path));
                }
                return rhai::ModuleSource{it->first, it->second};
            });
    }
    if (expected == "compiles") {
        const auto compiled = e.engine.compile(c.script);
        return compiled ? "compiles" : rhai_test::outcome(std::unexpected(compiled.error()), true);
    }
    const auto result = run(e.engine, c);
    if (!result) {
        const std::string kind = rhai_test::outcome(result, false);
        const std::string full = rhai_test::outcome(result, true);
        if (expected == "!") {
            return "!";
        }
        if (expected.starts_with("!")) {
            const auto colon = expected.find(':');
            if (kind != expected.substr(0, colon)) {
                return full;
            }
            if (colon == std::string_view::npos) {
                return kind;
            }
            return full.find(expected.substr(colon + 1)) == std::string::npos ? full : std::string(expected);
        }
        return full;
    }
    if (expected == "ok") {
        return "ok";
    }
    if (expected.starts_with("prints ")) {
        std::string lines = e.out;
        if (lines.ends_with('\n')) {
            lines.pop_back();
        }
        std::ranges::replace(lines, '\n', '|');
        return "prints " + lines;
    }
    return result->to_debug();
}

class Corpus : public testing::TestWithParam<CorpusCase> {};

TEST_P(Corpus, GivesRhaisResult) {
    const CorpusCase& c = GetParam();
    const std::string& expected = c.differs.empty() ? c.expected : c.differs;
    EXPECT_EQ(outcome_of(c, expected), expected) << c.script;
}

std::string corpus_case_name(const testing::TestParamInfo<CorpusCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(RhaiSuite, Corpus, testing::ValuesIn(corpus()), corpus_case_name);

// The figure to quote: how many of the suite's scripts give Rhai's own result.
TEST(Corpus, CountsWhatDiffers) {
    const auto& cases = corpus();
    const auto differing = std::ranges::count_if(cases, [](const CorpusCase& c) { return !c.differs.empty(); });
    ASSERT_FALSE(cases.empty());
    std::cout << cases.size() - differing << " of " << cases.size() << " scripts give Rhai's result\n";
}

}  // namespace
