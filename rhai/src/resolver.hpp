// The resolver: while the parser reads a function (or the top level, or a
// closure), it numbers the local variables as frame slots, reuses the slots of
// blocks that have ended, and works out which outer variables each closure
// captures. A closure's captured variables come first in its frame, so the slot
// numbers inside a closure are settled only when the closure ends; the resolver
// keeps a list of the slot fields to correct then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rhai::detail {

class Resolver {
public:
    // What a name means where it is used.
    struct Ref {
        enum class Kind : std::uint8_t { Local, Capture, Free } kind = Kind::Free;
        std::uint32_t index = 0;  // provisional slot, or capture number
        bool constant = false;
        // A capture of a name that may not exist where the closure is made (a
        // name of the host's scope, directly or through enclosing closures).
        bool maybe_missing = false;
        // For a constant of a known value: the number the parser gave the value
        // (-1 otherwise).
        std::int32_t value = -1;
        // For a local of the current function: how many locals were declared
        // before it and are still visible.
        std::size_t order = 0;
    };
    struct Capture {
        std::string name;
        bool dynamic = false;  // not found in any enclosing function: a scope name
        bool maybe_missing = false;
        Ref outer;  // where the enclosing function has it
    };
    struct FunctionInfo {
        std::uint32_t slot_count = 0;
        std::uint32_t capture_count = 0;
        std::vector<Capture> captures;
    };

    // The top level and named functions see no enclosing locals; closures see the
    // locals of the function they are written in.
    void begin_function(bool closure);
    FunctionInfo end_function();

    struct Mark {
        std::size_t locals = 0;
        std::uint32_t slot = 0;
    };
    [[nodiscard]] Mark begin_block() const noexcept;
    // Ends the block begun at `mark`; gives the slots it used, [first, end).
    std::pair<std::uint32_t, std::uint32_t> end_block(const Mark& mark);

    // A new variable in the current block; returns its provisional slot. `value`
    // numbers the value of a constant known when the script compiles.
    Ref declare(const std::string& name, bool constant, std::int32_t value = -1);
    Ref lookup(const std::string& name);
    // The number of locals of the current function visible here.
    [[nodiscard]] std::size_t local_count() const noexcept { return m_stack.back().locals.size(); }

    // Writes the slot of `ref` into `field` and keeps track of it while the current
    // function is a closure.
    void bind(std::uint32_t& field, const Ref& ref);

    // The number of distinct names among the locals visible here (parameters and
    // captured variables included): the size of the function's scope.
    [[nodiscard]] std::uint32_t scope_size() const;

    // The locals visible here, oldest first, with where they are (for is_def_var
    // and calls in the caller's scope).
    struct Visible {
        std::string name;
        Ref ref;
    };
    [[nodiscard]] std::vector<Visible> visible() const;

private:
    struct Local {
        std::string name;
        std::uint32_t slot;
        bool constant;
        std::int32_t value;
    };
    struct Fixup {
        std::uint32_t* field;
        bool capture;
    };
    struct Context {
        bool closure = false;
        std::vector<Local> locals;
        std::uint32_t next_slot = 0;
        std::uint32_t max_slot = 0;
        std::vector<Capture> captures;
        std::vector<Fixup> fixups;
    };

    Ref lookup_in(std::size_t ctx_index, const std::string& name);

    std::vector<Context> m_stack;
};

}  // namespace rhai::detail
