// The embeddable Rhai interpreter: an engine with its limits, its standard library
// and the native functions its host registers; scripts compiled by it; and the
// scope that keeps a script's variables from one run to the next.
//
// An engine, its scripts and scopes belong to one thread at a time. Errors come back
// as values (std::expected); nothing here throws for a script's faults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rhai/error.hpp"
#include "rhai/value.hpp"

namespace rhai {

namespace detail {
struct Program;
struct EngineState;
}  // namespace detail

// Per-engine limits. The defaults are those of Rhai's standard engine: nesting
// limits set, everything else unlimited (0).
struct Limits {
    // Nesting of script function calls; a deeper call fails with StackOverflow.
    std::uint32_t max_call_levels = 64;
    // Nesting of statements and expressions at the top level and inside function
    // bodies; deeper nesting is a syntax error. Must be at least 1.
    std::uint32_t max_expr_depth = 64;
    std::uint32_t max_function_expr_depth = 32;
    // Operations of one run (see Engine::run and Engine::call_fn); 0 = unlimited.
    std::uint64_t max_operations = 0;
    // Bytes of one string; 0 = unlimited.
    std::size_t max_string_size = 0;
    // Elements of an array and entries of a map, each counted over the arrays
    // (maps) nested inside it; 0 = unlimited.
    std::size_t max_array_size = 0;
    std::size_t max_map_size = 0;
    // How array and map sizes count. Off (Rhai's way): an array counts every
    // element of the arrays nested in it, a map every entry of the maps nested in
    // it (so a list of many small maps passes the map limit). On: each array and
    // each map counts on its own against its limit, and max_total_entries bounds
    // the elements and entries of one value with everything it nests (0 =
    // unlimited). Strings count over nested values either way.
    bool sizes_per_container = false;
    std::size_t max_total_entries = 0;
    // Variables and constants one scope (the top level with the host's scope, or
    // one function call with its parameters) may hold at once; a name declared
    // again counts once. More fails the run with TooManyVariables. As in Rhai, 0
    // allows none; the default allows any number.
    std::size_t max_variables = SIZE_MAX;
    // Functions a script may define (`fn`); more is a syntax error. 0 allows none.
    std::size_t max_functions = SIZE_MAX;
    // Modules one run may load; more fails with TooManyModules. 0 allows none.
    std::size_t max_modules = SIZE_MAX;
    // Seconds one run may spend in sleep(); 0 = unlimited (Rhai's standard
    // engine has no such limit: this one is for hosts that must not block). A
    // sleep that would pass it fails the run with TooManyOperations.
    double max_sleep_seconds = 0;
    // Wall-clock seconds one run (Engine::run, or Engine::call_fn with its top
    // level) may take, sleeps and the host's natives included; 0 = unlimited (not
    // Rhai's: for hosts where one run holds up others). A run past it fails with
    // TooManyOperations.
    double max_run_seconds = 0;
    // Bytes that the values made by this engine's runs may hold at once, wherever
    // they are kept (variables, closures' captures, curried arguments, what eval
    // declared, locals of the calls under way, the host's scope); 0 = unlimited
    // (not Rhai's: for hosts that run scripts they do not trust beside
    // everything else). Strings, the storage of arrays, maps and BLOBs, function
    // pointers and captured cells count; what would pass it fails the run with
    // DataTooLarge before it is made. The other size limits hold as well.
    std::size_t max_memory = 0;
    // Tokens one compiled text (a script, a module's text, a text run by eval)
    // may hold; more fails its compilation with DataTooLarge before the rest of
    // it is read, so that what compiling takes stays bounded however long the
    // text. 0 = unlimited (not Rhai's).
    std::size_t max_tokens = 0;
};

// Bytes that the values of several engines may hold together, beside each one's
// own max_memory (not Rhai's: for a host that runs many scripts beside
// everything else). The engines that share one belong to one thread; what their
// runs make counts here as it counts in their own budgets, and a run that would
// pass the pool's limit fails with DataTooLarge before it makes the value.
class MemoryPool {
public:
    explicit MemoryPool(std::size_t limit) noexcept : m_limit(limit) {}
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    [[nodiscard]] std::size_t limit() const noexcept { return m_limit; }
    // What the engines' values hold now.
    [[nodiscard]] std::size_t used() const noexcept { return m_used; }

    // For the engines' budgets.
    [[nodiscard]] bool has_room(std::size_t bytes) const noexcept { return bytes <= m_limit - m_used; }
    void take(std::size_t bytes) noexcept { m_used += bytes; }
    void give_back(std::size_t bytes) noexcept { m_used -= bytes; }

private:
    std::size_t m_limit;
    std::size_t m_used = 0;
};

// The native stack to give a thread that runs scripts. A script can nest without
// end (groups whose every link is the receiver of the next chain, operator
// chains, calls, eval in eval); the evaluator and the parser end such a run with
// StackOverflow within the stack the calling thread has, never exhausting it. The
// evaluator's nesting budget comes from that stack's size, so on a thread of this
// size every build (sanitizers' larger frames included) runs what the limits
// allow and stops the same scripts.
[[nodiscard]] std::size_t script_thread_stack_size() noexcept;

// Parameter kinds of native functions. A call matches only when every argument is
// of the stated kind (no conversion: an int does not match Float); Any takes every
// value, () included.
// (The enumerators share their names with the types Array and Map, on purpose.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
enum class Kind : std::uint8_t { String, Int, Float, Bool, Array, Map, Any };
#pragma GCC diagnostic pop

// What `import` loads: the text of a module, and the key it is known by (the
// same key is the same module: each is evaluated once per engine).
struct ModuleSource {
    std::string key;
    std::string text;
};

// Finds the module that `import path` names, from the module whose key is
// `from` (empty for the script itself); the error message when there is none.
using ModuleResolver =
    std::function<std::expected<ModuleSource, std::string>(std::string_view path, std::string_view from)>;

// Rhai's standard file resolver: the path with ".rhai" appended, relative to
// `base`, or when `base` is empty to the folder of the importing module (the
// current folder for the script itself).
[[nodiscard]] ModuleResolver file_module_resolver(std::filesystem::path base = {});

// A native function: gets its arguments (already checked against its kinds) and
// returns a value or an error message, which the script sees as a runtime error.
using NativeResult = std::expected<Value, std::string>;
using NativeFunction = std::function<NativeResult(std::span<const Value> args)>;

// For a native function while the engine calls it (elsewhere these do nothing):
// the run under way counts the native's work and refuses a result too large
// before it is built, as it does for its own library. A refusal ends the run
// with the limit's error (which the script cannot catch) by unwinding through
// the native, so the native must hold nothing it would have to release by hand.
namespace native {
// Counts work on that many bytes of data, one operation per 64; past the run's
// operations or time it fails with TooManyOperations.
void charge_work(std::size_t bytes);
// Fails the run with DataTooLarge when a string of that many bytes would pass
// max_string_size, or that many bytes more would pass max_memory.
void reserve_string(std::size_t bytes);
}  // namespace native

// The variables and constants a script keeps between runs, newest last. A name may
// appear more than once; the newest entry shadows the others.
class Scope {
public:
    struct Entry {
        std::string name;
        Value value;
        bool constant = false;
    };

    Scope() = default;
    Scope(const Scope&) = default;
    Scope(Scope&&) noexcept = default;
    Scope& operator=(const Scope&) = default;
    Scope& operator=(Scope&&) noexcept = default;
    // Frees what the variables held, closures that captured themselves included.
    ~Scope();

    void push(std::string name, Value value) { m_entries.push_back({std::move(name), std::move(value), false}); }
    void push_constant(std::string name, Value value) {
        m_entries.push_back({std::move(name), std::move(value), true});
    }
    // The newest entry of that name (a captured variable reads as what it holds).
    [[nodiscard]] std::optional<Value> get(std::string_view name) const;
    // Replaces the value of the newest entry of that name; false when there is none
    // or it is a constant.
    bool set(std::string_view name, Value value);
    [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
    [[nodiscard]] std::size_t size() const noexcept { return m_entries.size(); }
    // Drops the entries after the first `size`.
    void rewind(std::size_t size);

    [[nodiscard]] const Entry* find(std::string_view name) const;
    [[nodiscard]] Entry* find(std::string_view name);
    [[nodiscard]] std::vector<Entry>& entries() noexcept { return m_entries; }

private:
    std::vector<Entry> m_entries;
};

// A compiled script: its top-level statements and its function definitions.
// Copies share the same compiled text.
class Script {
public:
    // True when the script defines a function of this name, with any number of
    // parameters (private functions included).
    [[nodiscard]] bool defines_function(std::string_view name) const;

    [[nodiscard]] const std::shared_ptr<const detail::Program>& program() const noexcept { return m_program; }
    explicit Script(std::shared_ptr<const detail::Program> program) : m_program(std::move(program)) {}

private:
    std::shared_ptr<const detail::Program> m_program;
};

class Engine {
public:
    // An engine with the standard library installed; print and debug write to
    // standard output until on_print/on_debug say otherwise.
    Engine();
    ~Engine();
    Engine(Engine&&) noexcept;
    Engine& operator=(Engine&&) noexcept;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void set_limits(const Limits& limits);
    [[nodiscard]] const Limits& limits() const noexcept;

    // Installs a native function. Calls are matched by name, argument count and
    // kinds; a later registration with the same name and kinds replaces nothing but
    // is found first. A script function of the same name and arity shadows it.
    void register_fn(std::string_view name, std::vector<Kind> params, NativeFunction fn);

    // How `import` finds modules (the standard file resolver until then). Modules
    // already loaded are forgotten.
    void set_module_resolver(ModuleResolver resolver);

    // Where the script statements print(...) and debug(...) send their text.
    void on_print(std::function<void(std::string_view)> sink);
    void on_debug(std::function<void(std::string_view)> sink);

    // Compiles a script. Syntax errors carry line and position.
    [[nodiscard]] std::expected<Script, Error> compile(std::string_view text) const;

    // Runs the script's top-level statements in `scope`; the variables and constants
    // they declare at their outermost level stay in the scope afterwards (not when
    // the run fails). The result is the value of the last statement.
    [[nodiscard]] std::expected<Value, Error> run(const Script& script, Scope& scope);

    // Calls a public script function as Rhai's call_fn does: first the top-level
    // statements run again in `scope` and everything they declare is dropped again
    // (so calls they make happen again, while variables that earlier runs changed
    // keep their values); then the function runs, seeing the scope's variables; the
    // variables it declares are dropped. Both parts count against one operation
    // limit. A missing function or wrong argument count is FunctionNotFound.
    [[nodiscard]] std::expected<Value, Error> call_fn(const Script& script, Scope& scope, std::string_view name,
                                                      std::vector<Value> args);

    // Compiles and runs a text in a scope of its own.
    [[nodiscard]] std::expected<Value, Error> eval(std::string_view text);

    // While a run of this engine is under way (a native it called asks): the time
    // left of the run's max_run_seconds, never negative; none outside a run or
    // without that limit. A native that blocks waits no longer than this.
    [[nodiscard]] std::optional<std::chrono::steady_clock::duration> time_left() const;
    // The same question for a native to keep: it stays valid as long as the
    // engine's functions do, moves of the engine included.
    using TimeLeft = std::function<std::optional<std::chrono::steady_clock::duration>()>;
    [[nodiscard]] TimeLeft time_left_reader() const;

    // Counts what this engine's values hold in the pool as well (needs
    // max_memory; null: in no pool). Set before the engine's first run.
    void share_memory(std::shared_ptr<MemoryPool> pool);

    // Bytes the values made by this engine's runs hold now, and the most they
    // held at once; both 0 without max_memory.
    [[nodiscard]] std::size_t memory_used() const noexcept;
    [[nodiscard]] std::size_t memory_peak() const noexcept;

    [[nodiscard]] detail::EngineState& state() noexcept { return *m_state; }

private:
    std::unique_ptr<detail::EngineState> m_state;
};

}  // namespace rhai
