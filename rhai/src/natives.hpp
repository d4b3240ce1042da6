// Native functions: the standard library and the host's registrations, found by
// name, argument count and argument kinds. A call site remembers what it found
// (CallCache) so that a loop does not search again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ast.hpp"
#include "objects.hpp"
#include "rhai/engine.hpp"

namespace rhai::detail {

class Interp;

// A parameter kind: one value Type, or any value.
using ParamKind = std::uint8_t;
inline constexpr ParamKind k_any = 0xFF;
inline constexpr ParamKind kind_of(Type t) { return static_cast<ParamKind>(t); }

// Standard-library functions get the interpreter (for limits, errors and calling
// back into the script) and pointers to their arguments; the first argument of a
// method call points at the receiver itself, so it may be changed in place.
using BuiltinFn = Value (*)(Interp& in, Value** args);

struct NativeEntry {
    std::string name;
    std::vector<ParamKind> params;
    BuiltinFn builtin = nullptr;
    NativeFunction host;
    // May call script functions (the receiver must then stay where it is).
    bool calls_back = false;
    // Changes its first argument (push, trim, ...): as a method it cannot be
    // called on a constant.
    bool changes_receiver = false;
    // Reads through the whole of its string, BLOB and array arguments (searches,
    // splits, case changes, the host's parsers): it counts operations for them.
    bool scans = false;
};

// Whether a standard-library function of this name and first parameter changes
// that parameter.
bool changes_receiver(std::string_view name, ParamKind first);
// Whether a standard-library function of this name reads the whole of its
// arguments, whatever it returns.
bool scans_arguments(std::string_view name);

class NativeTable {
public:
    void add(NativeEntry entry);
    // The newest entry of that name whose parameters accept these argument types.
    [[nodiscard]] const NativeEntry* find(std::string_view name, const Type* types, std::size_t count) const;
    [[nodiscard]] bool has(std::string_view name) const { return m_by_name.contains(name); }
    // Changes with every registration, so that call-site caches notice.
    [[nodiscard]] std::uint64_t generation() const noexcept { return m_generation; }

private:
    std::deque<NativeEntry> m_entries;
    std::unordered_map<std::string, std::vector<const NativeEntry*>, StringHash, std::equal_to<>> m_by_name;
    std::uint64_t m_generation = 0;
};

// Packs argument types into one number for the call-site caches (0 when there are
// too many arguments to pack).
inline std::uint64_t signature_of(const Type* types, std::size_t count) noexcept {
    if (count > 15) {
        return 0;
    }
    std::uint64_t sig = count;
    for (std::size_t i = 0; i < count; ++i) {
        sig = (sig << 4) | static_cast<std::uint64_t>(types[i]);
    }
    return sig | (std::uint64_t{1} << 63);
}

// A module loaded by `import`: its compiled text, the variables it exports
// (constants) and the modules it imported at its outermost block.
struct Module {
    std::string key;
    std::shared_ptr<const Program> program;
    std::vector<std::pair<std::string, Value>> variables;
    std::vector<std::pair<std::string, std::shared_ptr<const Module>>> modules;
};

struct EngineState {
    Limits limits;
    ModuleResolver resolver;
    std::unordered_map<std::string, std::shared_ptr<const Module>> modules;
    NativeTable natives;
    std::function<void(std::string_view)> print;
    std::function<void(std::string_view)> debug;
    // Unique per engine, so that a script run by two engines keeps their caches apart.
    std::uint64_t id = 0;
    // The captured-variable cells this engine made.
    std::shared_ptr<CellList> cells = std::make_shared<CellList>();
    // The end of the run under way when max_run_seconds bounds it.
    bool timed = false;
    std::chrono::steady_clock::time_point deadline{};
    // The budget of max_memory (null without it); the engine holds it once.
    struct MemoryHold {
        MemoryBudget* budget = nullptr;
        MemoryHold() = default;
        MemoryHold(const MemoryHold&) = delete;
        MemoryHold& operator=(const MemoryHold&) = delete;
        ~MemoryHold() { release_budget(budget, 0); }
    } memory;
};

// Installs the standard library (stdlib_*.cpp).
void register_core(NativeTable& table);
void register_numbers(NativeTable& table);
void register_strings(NativeTable& table);
void register_arrays(NativeTable& table);
void register_maps(NativeTable& table);
void register_time(NativeTable& table);
void register_blobs(NativeTable& table);

// Helper for the stdlib files.
inline void def(NativeTable& t, std::string name, std::vector<ParamKind> params, BuiltinFn fn,
                bool calls_back = false) {
    NativeEntry e;
    e.name = std::move(name);
    e.params = std::move(params);
    e.builtin = fn;
    e.calls_back = calls_back;
    e.changes_receiver = !e.params.empty() && changes_receiver(e.name, e.params.front());
    e.scans = scans_arguments(e.name);
    t.add(std::move(e));
}

}  // namespace rhai::detail
