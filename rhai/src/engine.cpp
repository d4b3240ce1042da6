// The public face: engines, compiling, runs and calls, native registration.
#include "rhai/engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>

#include "interp.hpp"
#include "natives.hpp"
#include "parser.hpp"

namespace rhai {

using namespace detail;

namespace {

// The first engine gets id 1 and the next 2. The increment is atomic, so engines built on several
// threads at once still get different ids.
std::atomic<std::uint64_t> g_next_engine_id{1};

ParamKind param_kind(Kind k) {
    switch (k) {
    case Kind::String:
        return kind_of(Type::String);
    case Kind::Int:
        return kind_of(Type::Int);
    case Kind::Float:
        return kind_of(Type::Float);
    case Kind::Bool:
        return kind_of(Type::Bool);
    case Kind::Array:
        return kind_of(Type::Array);
    case Kind::Map:
        return kind_of(Type::Map);
    case Kind::Any:
        return k_any;
    }
    return k_any;
}

// The length is passed along, so the text needs no terminator and zero bytes inside it are written
// too. The flush pushes the line out at once instead of leaving it in the stdio buffer.
void write_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs `body` and turns what it throws into an error value.
template <class F>
std::expected<Value, Error> guarded(F body) {
    try {
        return body();
    } catch (const ScriptError& e) {
        return std::unexpected(e.error);
    } catch (const ControlTransfer&) {
        // Interp::run_top absorbs a transfer thrown by the top-level statements. This handler
        // covers one that escapes from Interp::call_entry.
        return std::unexpected(Error{ErrorKind::Runtime, "Control flow left its function", 0, 0, {}});
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler has to stand before the
        // general one, or running out of memory would be reported as a failed native.
        return std::unexpected(Error{ErrorKind::DataTooLarge, "Out of memory", 0, 0, {}});
    } catch (const std::exception& e) {
        return std::unexpected(Error{ErrorKind::Runtime, std::string("Native function failed: ") + e.what(), 0, 0, {}});
    }
}

}  // namespace

bool Script::defines_function(std::string_view name) const { return m_program->by_name.contains(name); }

Engine::Engine() : m_state(std::make_unique<EngineState>()) {
    m_state->id = g_next_engine_id.fetch_add(1);
    register_core(m_state->natives);
    register_numbers(m_state->natives);
    register_strings(m_state->natives);
    register_arrays(m_state->natives);
    register_maps(m_state->natives);
    register_time(m_state->natives);
    register_blobs(m_state->natives);
    m_state->print = write_line;
    m_state->debug = write_line;
    m_state->resolver = file_module_resolver();
}

// An engine that was moved from has no state left. Otherwise the cells are collected while the
// state and its cell list still exist.
Engine::~Engine() {
    if (m_state) {
        collect_cycles(*m_state->cells);
    }
}
Engine::Engine(Engine&&) noexcept = default;

Engine& Engine::operator=(Engine&& other) noexcept {
    if (this != &other) {
        if (m_state) {
            collect_cycles(*m_state->cells);
        }
        m_state = std::move(other.m_state);
    }
    return *this;
}

void Engine::set_limits(const Limits& limits) {
    m_state->limits = limits;
    MemoryBudget*& budget = m_state->memory.budget;
    // The budget object is made when a memory limit is first set. Setting max_memory back to 0
    // keeps the object and its counts and raises its limit to SIZE_MAX.
    if (limits.max_memory != 0 && budget == nullptr) {
        budget = new MemoryBudget;
    }
    if (budget != nullptr) {
        budget->limit = limits.max_memory != 0 ? limits.max_memory : SIZE_MAX;
    }
}

void Engine::share_memory(std::shared_ptr<MemoryPool> pool) {
    MemoryBudget* budget = m_state->memory.budget;
    // Without a budget the pool is dropped, so set_limits with a nonzero max_memory has to come
    // before this call.
    if (budget == nullptr) {
        return;
    }
    // What the budget holds already moves along, so that giving it back later
    // balances.
    if (budget->pool) {
        budget->pool->give_back(budget->used);
    }
    budget->pool = std::move(pool);
    if (budget->pool) {
        budget->pool->take(budget->used);
    }
}

// 0 also stands for "not counted": without a memory limit there is no budget to ask.
std::size_t Engine::memory_used() const noexcept {
    return m_state->memory.budget != nullptr ? m_state->memory.budget->used : 0;
}

std::size_t Engine::memory_peak() const noexcept {
    return m_state->memory.budget != nullptr ? m_state->memory.budget->peak : 0;
}
const Limits& Engine::limits() const noexcept { return m_state->limits; }

void Engine::register_fn(std::string_view name, std::vector<Kind> params, NativeFunction fn) {
    NativeEntry e;
    e.name = std::string(name);
    for (const Kind k : params) {
        e.params.push_back(param_kind(k));
    }
    e.host = std::move(fn);
    // The host's functions (parsers, matchers, fetches) read what they are given.
    e.scans = true;
    m_state->natives.add(std::move(e));
}

// Clearing the modules keeps those obtained through the previous resolver from being used under
// the new one.
void Engine::set_module_resolver(ModuleResolver resolver) {
    m_state->resolver = std::move(resolver);
    m_state->modules.clear();
}

void Engine::on_print(std::function<void(std::string_view)> sink) { m_state->print = std::move(sink); }
void Engine::on_debug(std::function<void(std::string_view)> sink) { m_state->debug = std::move(sink); }

std::expected<Script, Error> Engine::compile(std::string_view text) const {
    auto program = parse_script(text, m_state->limits);
    if (!program) {
        return std::unexpected(program.error());
    }
    return Script(std::move(*program));
}

namespace {

// Sets the end of the run that starts, when its time is bounded (a run inside
// a run, a native calling its engine again, keeps the outer end), and the
// budget its values are counted in.
struct RunClock {
    EngineState& engine;
    bool outer = false;
    // Read before the constructor body replaces t_memory, so that a run nested in another hands
    // the outer run's budget back when it ends.
    MemoryBudget* previous_memory = t_memory;
    explicit RunClock(EngineState& e) : engine(e) {
        // Set ahead of the early return, because untimed and nested runs count their values too.
        // The negated comparison below also treats a NaN limit as no limit.
        t_memory = engine.memory.budget;
        if (engine.timed || !(engine.limits.max_run_seconds > 0)) {
            return;
        }
        outer = true;
        engine.timed = true;
        // Capped at a year, so that the end fits the clock's type.
        const double seconds = std::min(engine.limits.max_run_seconds, 86400.0 * 365);
        engine.deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
    // Only the run that set the deadline clears it. A nested run that cleared it would leave the
    // rest of the outer run without a time limit.
    ~RunClock() {
        t_memory = previous_memory;
        if (outer) {
            engine.timed = false;
        }
    }
    RunClock(const RunClock&) = delete;
    RunClock& operator=(const RunClock&) = delete;
};

std::optional<std::chrono::steady_clock::duration> time_left_of(const EngineState& state) {
    if (!state.timed) {
        return std::nullopt;
    }
    const auto left = state.deadline - std::chrono::steady_clock::now();
    // Time that has run out is given as zero, never as a negative duration. No value at all means
    // that the run is not timed.
    return left.count() > 0 ? left : std::chrono::steady_clock::duration::zero();
}

}  // namespace

std::optional<std::chrono::steady_clock::duration> Engine::time_left() const { return time_left_of(*m_state); }

Engine::TimeLeft Engine::time_left_reader() const {
    // The state does not move with the engine, and owns the natives that keep this.
    const EngineState* state = m_state.get();
    // The reader keeps a bare pointer to the state. It survives a move of the engine, but must not
    // be called once that state is destroyed, by the engine's end or by assigning another engine
    // to it.
    return [state] { return time_left_of(*state); };
}

// The interpreter is destroyed when the lambda returns, so its variables no longer hold anything
// when the cycles are collected. `result` is still alive then, and its references count as held
// from outside, so what it reaches is kept.
std::expected<Value, Error> Engine::run(const Script& script, Scope& scope) {
    RunClock clock(*m_state);
    auto result = guarded([&] {
        Interp in(*m_state, script.program(), scope);
        return in.run_top(true);
    });
    collect_cycles(*m_state->cells);
    return result;
}

// The top-level statements run first, with their side effects, and their variables are not kept in
// the scope. An error among them is returned and the function is not called. The same interpreter
// makes the call, so what the first step set up is still there.
std::expected<Value, Error> Engine::call_fn(const Script& script, Scope& scope, std::string_view name,
                                            std::vector<Value> args) {
    RunClock clock(*m_state);
    auto result = guarded([&] {
        Interp in(*m_state, script.program(), scope);
        (void)in.run_top(false);
        return in.call_entry(name, args);
    });
    collect_cycles(*m_state->cells);
    return result;
}

std::expected<Value, Error> Engine::eval(std::string_view text) {
    auto script = compile(text);
    if (!script) {
        return std::unexpected(script.error());
    }
    // The scope lasts for this one call, so variables that the text declares are gone afterwards
    // and only the result comes back.
    Scope scope;
    return run(*script, scope);
}

}  // namespace rhai
