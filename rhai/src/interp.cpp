// The evaluator: runs, statements, loops, limits.
#include "interp.hpp"
#include "stdlib.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "utf8.hpp"

namespace rhai::detail {

// --- slots ------------------------------------------------------------------------

Value* SlotStack::push_chunk(std::size_t count) {
    // A frame's slots lie side by side and are used through raw pointers, so a full chunk is not
    // enlarged; a further one is used and the rest of the old one stays idle. A frame of 10 slots
    // gets a chunk of 4096, one of 5000 gets exactly 5000.
    constexpr std::size_t k_chunk = 4096;
    // The top of the chunk being left is saved for pop_chunk. The very first chunk has no
    // predecessor and skips this.
    if (!m_chunks.empty()) {
        m_chunks[m_current].saved_top = m_top;
        ++m_current;
    }
    // Chunks past m_current remain from earlier, deeper calls and hold no live frame. One is
    // reused when it is large enough and replaced when it is too small.
    if (m_current == m_chunks.size()) {
        const std::size_t capacity = std::max(count, k_chunk);
        m_chunks.push_back({std::make_unique<Value[]>(capacity), capacity, nullptr});
    } else if (m_chunks[m_current].capacity < count) {
        m_chunks[m_current] = {std::make_unique<Value[]>(count), count, nullptr};
    }
    Chunk& c = m_chunks[m_current];
    m_begin = c.data.get();
    m_end = m_begin + c.capacity;
    m_top = m_begin + count;
    return m_begin;
}

// Needs an earlier chunk to return to. The chunk being left stays allocated, so calls that go back
// and forth over the boundary do not allocate anew each time.
void SlotStack::pop_chunk() noexcept {
    --m_current;
    Chunk& c = m_chunks[m_current];
    m_begin = c.data.get();
    m_end = m_begin + c.capacity;
    m_top = c.saved_top;
}

namespace {

// Pops a frame's slots and its call level however the call ends.
struct FrameGuard {
    // `count` must be the number of slots that was pushed. In run_top the guard is declared before
    // the frame, so the frame is destroyed first and its slots are popped after it.
    SlotStack& stack;
    std::size_t count;
    ~FrameGuard() { stack.pop(count); }
};

// Stores into a variable: a captured variable keeps its cell.
inline void store(Value& slot, Value v) {
    // Overwriting the slot itself would cut the variable off from the closures that share its
    // cell: they would go on seeing the old value.
    if (slot.raw_type() == Type::Shared) {
        shared_obj(slot)->value = std::move(v);
    } else {
        slot = std::move(v);
    }
}

}  // namespace

// --- setup and runs --------------------------------------------------------------

Interp::Interp(EngineState& engine, std::shared_ptr<const Program> program, Scope& scope)
    : m_engine(engine), m_program(std::move(program)), m_scope(scope) {
    const Limits& l = engine.limits;
    // The budget is signed so that it can drop below zero, which is how its end is noticed. An
    // operation limit of 0, or one beyond INT64_MAX, becomes INT64_MAX.
    m_budget = l.max_operations == 0 || l.max_operations > static_cast<std::uint64_t>(INT64_MAX)
                   ? INT64_MAX
                   : static_cast<std::int64_t>(l.max_operations);
    // A timed run gets its operations in slices, so that operations_spent reads the clock after
    // each one. With a limit of k_clock_slice + 5 the run starts with k_clock_slice and keeps 5 in
    // reserve. engine.timed must therefore be set before the interpreter is built, as RunClock
    // does.
    if (engine.timed) {
        m_reserve = m_budget - std::min(m_budget, k_clock_slice);
        m_budget -= m_reserve;
    }
    // With no size limit set, the measuring of values after declarations and assignments is
    // skipped altogether.
    m_check_data = l.max_string_size != 0 || l.max_array_size != 0 || l.max_map_size != 0 || l.max_total_entries != 0;
    // 0 stands for "no limit" in these settings. Turned into SIZE_MAX, it needs no special case in
    // the comparisons.
    auto limit = [](std::size_t n) { return n == 0 ? SIZE_MAX : n; };
    m_sizes_per_container = l.sizes_per_container;
    m_max_string = limit(l.max_string_size);
    m_max_array = limit(l.max_array_size);
    m_max_map = limit(l.max_map_size);
    m_max_total = limit(l.max_total_entries);
    m_max_depth = l.max_call_levels;
    const StackBounds& stack = thread_stack();
    m_stack_floor = stack.floor;
    m_max_nest = nesting_budget(stack.usable);
    // For variables SIZE_MAX is the sign for no limit, unlike the sizes above: a maximum of 0 is a
    // real limit and rejects the first variable.
    m_limit_variables = l.max_variables != SIZE_MAX;
}

// Gives the value of the last top-level statement, or the returned value after a `return`. A
// ScriptError leaves before the keeping step, so the `let` variables of a failed run do not reach
// the scope.
Value Interp::run_top(bool keep_variables) {
    const Program& p = *m_program;
    Value* slots = m_stack.push(p.top_slots);
    FrameGuard guard{m_stack, p.top_slots};
    Frame f;
    f.slots = slots;
    f.sees_scope = true;
    f.declared = &m_top_declared;
    Value out;
    Flow flow = Flow::Normal;
    try {
        flow = exec_block(p.top.get(), f, &out);
    } catch (const ControlTransfer& ct) {
        // A transfer thrown from inside an expression is treated like a flow handed back by the
        // block. For a return, the value is then taken from f.carry as usual.
        flow = ct.flow;
    }
    if (flow == Flow::Return) {
        out = std::move(f.carry);
    }
    if (keep_variables) {
        // Declarations after an early return never ran.
        const std::size_t ran = std::min(m_top_declared, p.top_decls.size());
        // top_decls follows the order of the declarations and m_top_declared counts those that
        // finished, so the first `ran` entries are the ones to keep. With three declarations and a
        // `return` after the second, `ran` is 2.
        for (std::size_t i = 0; i < ran; ++i) {
            const TopDecl& d = p.top_decls[i];
            // The slot is moved as it is. If a closure captured the variable, the cell itself goes
            // to the scope, and closure and scope keep sharing one value.
            Value& v = slots[d.slot];
            Scope::Entry e{d.name, std::move(v), d.constant};
            m_scope.entries().push_back(std::move(e));
        }
        // What eval declared at the top level stays too.
        if (f.dynamic) {
            for (Scope::Entry& e : *f.dynamic) {
                m_scope.entries().push_back(std::move(e));
            }
        }
    }
    return out;
}

// Functions are looked up by name and number of arguments. A private one is reported to the host
// exactly as one that does not exist. The arguments are used where they lie, so `args` must live
// until the call ends.
Value Interp::call_entry(std::string_view name, std::vector<Value>& args) {
    const FnDef* def = m_program->find(name, args.size());
    if (def == nullptr || def->is_private) {
        std::vector<Value*> argv;
        for (Value& a : args) {
            argv.push_back(&a);
        }
        // This call must not come back, because `def` may be null and is used right after the
        // block.
        function_not_found(name, argv.data(), argv.size(), Pos{});
    }
    return call_script(def, args.data(), args.size(), nullptr, true, def->pos);
}

// --- errors and limits ----------------------------------------------------------------

void Interp::raise(ErrorKind kind, std::string message) const { raise_at(kind, std::move(message), m_pos); }

// raise() goes through here with m_pos, so code that calls it has to store the current position in
// m_pos first, as exec_let does before check_variables.
void Interp::raise_at(ErrorKind kind, std::string message, Pos pos) const {
    throw ScriptError{{kind, std::move(message), pos.line, pos.col, {}}};
}

void Interp::too_many_operations() const { raise(ErrorKind::TooManyOperations, "Too many operations"); }

void memory_exceeded(const MemoryBudget& budget) {
    throw ScriptError{
        {ErrorKind::DataTooLarge,
         "Size of data too large: a script's values may hold " + std::to_string(budget.limit) + " bytes in all",
         0,
         0,
         {}}};
}

void pool_exceeded(const MemoryPool& pool) {
    throw ScriptError{{ErrorKind::DataTooLarge,
                       "Size of data too large: the scripts that share this memory may hold " +
                           std::to_string(pool.limit()) + " bytes in all",
                       0,
                       0,
                       {}}};
}

// Moves slices from the reserve until the budget is no longer negative. A debt of 3 takes one
// slice; a charge larger than a slice takes several. If the reserve runs dry first, the run has
// used up its limit. An untimed run has no reserve, so it fails on the first negative budget. The
// clock is read once per refill.
void Interp::operations_spent() {
    while (m_budget < 0 && m_reserve > 0) {
        const std::int64_t slice = std::min(m_reserve, k_clock_slice);
        m_budget += slice;
        m_reserve -= slice;
    }
    if (m_budget < 0) {
        too_many_operations();
    }
    check_clock();
}

// Running out of time gives the same error as running out of operations. Reaching the deadline
// exactly counts as being late.
void Interp::check_clock() const {
    if (m_engine.timed && std::chrono::steady_clock::now() >= m_engine.deadline) {
        too_many_operations();
    }
}

// Charges for reading the arguments: strings and blobs by their bytes, arrays and maps 16 per
// entry, with nothing added for what is nested inside. A string of 100 bytes and an array of 10
// items cost 260. Captured variables are looked through, and other types are free.
void Interp::charge_scan(Value** argv, std::size_t count) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Value& v = flat(*argv[i]);
        switch (v.raw_type()) {
        case Type::String:
            bytes += str_view(v).size();
            break;
        case Type::Blob:
            bytes += blob_obj(v)->bytes.size();
            break;
        case Type::Array:
            bytes += arr_obj(v)->items.size() * 16;
            break;
        case Type::Map:
            bytes += map_obj(v)->items.size() * 16;
            break;
        default:
            break;
        }
    }
    charge_bytes(bytes);
}

// The same weights as in charge_scan, for a single value. It is not looked through, so a cell
// passed here would cost nothing.
void Interp::charge_built(const Value& v) {
    switch (v.raw_type()) {
    case Type::String:
        charge_bytes(str_view(v).size());
        break;
    case Type::Blob:
        charge_bytes(blob_obj(v)->bytes.size());
        break;
    case Type::Array:
        charge_bytes(arr_obj(v)->items.size() * 16);
        break;
    case Type::Map:
        charge_bytes(map_obj(v)->items.size() * 16);
        break;
    default:
        break;
    }
}

void Interp::string_too_large() const { raise(ErrorKind::DataTooLarge, "Length of string too large"); }

void Interp::array_too_large() const { raise(ErrorKind::DataTooLarge, "Size of array too large"); }

void Interp::map_too_large() const { raise(ErrorKind::DataTooLarge, "Size of object map too large"); }

void Interp::check_object_data(const Value& root) const {
    const Value& v = flat(root);
    if (v.raw_type() == Type::String) {
        check_string_size(str_view(v).size());
        return;
    }
    if (v.raw_type() == Type::Blob) {
        // A blob has no limit of its own: its number of bytes is held to the array limit.
        check_array_size(blob_obj(v)->bytes.size());
        return;
    }
    if (v.raw_type() != Type::Array && v.raw_type() != Type::Map) {
        return;
    }
    // Totals over everything nested; containers that have not changed since they
    // were last checked add what they remember.
    check_sizes(data_sizes(v));
}

// Finds the message for sizes that are over a limit, by repeating the checks one at a time; the
// last line covers what none of them names. With a limit of 100, a value with 120 array entries in
// all, of which the largest array holds 60, is too large when totals count, but passes when sizes
// go by container.
void Interp::sizes_too_large(const DataSizes& sizes) const {
    if (!m_sizes_per_container) {
        check_array_size(sizes.arrays);
        check_map_size(sizes.maps);
    } else {
        check_array_size(sizes.largest_array);
        check_map_size(sizes.largest_map);
        if (sizes.arrays + sizes.maps > m_max_total) {
            raise(ErrorKind::DataTooLarge, "Size of data too large");
        }
    }
    check_string_size(sizes.strings);
    raise(ErrorKind::DataTooLarge, "Size of data too large");
}

void Interp::sleep(double seconds) {
    // Written as a negation so that NaN is turned away along with zero and negative times. Such a
    // sleep costs nothing.
    if (!(seconds > 0)) {
        return;
    }
    using clock = std::chrono::steady_clock;
    // A sleep counts the time it takes, and never less than the timer's grain:
    // many tiny sleeps add up to what they hold the thread.
    constexpr double k_grain = 0.001;
    const double limit = m_engine.limits.max_sleep_seconds;
    const double least = std::max(seconds, k_grain);
    // A limit of 0 or less means no limit. The sum of all sleeps so far is tested before sleeping:
    // with 2 seconds allowed and 1.5 used, a sleep of 1 second fails at once.
    if (limit > 0 && m_slept + least > limit) {
        raise(ErrorKind::TooManyOperations,
              "Too much time asleep: a run may sleep " + format_float(limit) + " seconds");
    }
    // A sleep that would end past the run's time fails now rather than then.
    if (m_engine.timed && clock::now() + std::chrono::duration<double>(least) > m_engine.deadline) {
        too_many_operations();
    }
    // Capped at a year, so that the duration fits the clock's type.
    const double capped = std::min(seconds, 86400.0 * 365);
    const auto start = clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(capped));
    const double took = std::chrono::duration<double>(clock::now() - start).count();
    // The longer of the two is booked: a sleep of 0.0001 seconds counts as at least 0.001, and one
    // that overslept counts what it really took.
    m_slept += std::max(least, took);
    // Sleeping may last longer than asked, so the deadline can have passed in the meantime
    // although it was tested beforehand.
    check_clock();
}

void Interp::print(std::string_view text) const {
    // The host may have set an empty sink; calling an empty std::function would throw. Without a
    // sink the text is dropped.
    if (m_engine.print) {
        m_engine.print(text);
    }
}

void Interp::debug(std::string_view text) const {
    if (m_engine.debug) {
        m_engine.debug(text);
    }
}

// There is no conversion to bool: an integer or () as a condition is an error. The type is read as
// it stands, so `v` must be the value itself and not a cell.
bool Interp::condition(const Value& v, Pos pos) const {
    if (v.raw_type() != Type::Bool) {
        raise_at(ErrorKind::TypeMismatch, "Condition must be a bool, not " + std::string(type_name_of(v.raw_type())),
                 pos);
    }
    return v.raw_bool();
}

// --- statements ---------------------------------------------------------------------

Flow Interp::exec_block(const BlockStmt* b, Frame& f, Value* out) {
    const Nest nest(*this, b->pos);
    if (b->evals) {
        // What eval declared in the block goes when it ends, however it ends.
        struct Declared {
            Frame& f;
            std::size_t size;
            ~Declared() {
                // The list is looked up again because eval may have created it inside this block,
                // in which case `size` is 0 and all of its entries go.
                if (f.dynamic && f.dynamic->size() > size) {
                    f.dynamic->resize(size);
                }
            }
        } declared{f, f.dynamic ? f.dynamic->size() : 0};
        return exec_block_imports(b, f, out);
    }
    return exec_block_imports(b, f, out);
}

Flow Interp::exec_block_imports(const BlockStmt* b, Frame& f, Value* out) {
    if (b->imports) {
        // The block's imports go when it ends, however it ends.
        struct Imports {
            std::vector<ImportEntry>& list;
            std::size_t size;
            ~Imports() {
                if (list.size() > size) {
                    list.resize(size);
                }
            }
        } imports{m_imports, m_imports.size()};
        return exec_block_body(b, f, out);
    }
    return exec_block_body(b, f, out);
}

Flow Interp::exec_block_body(const BlockStmt* b, Frame& f, Value* out) {
    Flow flow = Flow::Normal;
    const std::size_t n = b->stmts.size();
    // An empty block has no last statement to fill `out`, so it gets () here.
    if (n == 0 && out != nullptr) {
        *out = Value();
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Stmt* s = b->stmts[i].get();
        // The last statement gives the block its value: in `{ a(); b() }` the result of b() goes
        // to `out` and that of a() is dropped. After an early break or return `out` is not filled
        // here; the value travels in f.carry.
        Value* const into = i + 1 == n ? out : nullptr;
        // An expression whose value is dropped, the usual statement, without
        // the statement dispatch.
        if (into == nullptr) {
            if (s->kind == Stmt::K::Expr) {
                // The statement and its expression.
                ticks(2);
                (void)eval_node(static_cast<const ExprStmt*>(s)->expr.get(), f);
                continue;
            }
            if (s->kind == Stmt::K::Assign) {
                // Counts what exec would have counted, so that taking the short way does not
                // change how many operations a run uses.
                tick();
                flow = exec_assign(static_cast<const AssignStmt*>(s), f);
                if (flow != Flow::Normal) {
                    break;
                }
                continue;
            }
        }
        flow = exec(s, f, into);
        if (flow != Flow::Normal) {
            break;
        }
    }
    // The block's variables are released when it ends, not when the whole frame does. A closure
    // that captured one still holds its cell. The block's value was stored before this, so it is
    // not affected.
    for (std::uint32_t s = b->first_slot; s < b->end_slot; ++s) {
        f.slots[s].reset();
    }
    return flow;
}

// A null `out` means that nobody wants the statement's value. Statements without a value of their
// own store () when `out` is given, so that no earlier result stays in it.
Flow Interp::exec(const Stmt* s, Frame& f, Value* out) {
    tick();
    switch (s->kind) {
    case Stmt::K::Expr: {
        const auto* e = static_cast<const ExprStmt*>(s);
        if (out != nullptr) {
            *out = eval(e->expr.get(), f);
        } else {
            (void)eval(e->expr.get(), f);
        }
        return Flow::Normal;
    }
    case Stmt::K::Let:
        return exec_let(static_cast<const LetStmt*>(s), f, out);
    case Stmt::K::Assign: {
        const Flow flow = exec_assign(static_cast<const AssignStmt*>(s), f);
        if (out != nullptr) {
            *out = Value();
        }
        return flow;
    }
    case Stmt::K::Block:
        return exec_body(static_cast<const BlockStmt*>(s), f, out);
    case Stmt::K::If:
        return exec_if(static_cast<const IfStmt*>(s), f, out);
    case Stmt::K::Switch:
        return exec_switch(static_cast<const SwitchStmt*>(s), f, out);
    case Stmt::K::While:
        return exec_while(static_cast<const WhileStmt*>(s), f, out);
    case Stmt::K::Loop:
        return exec_loop(static_cast<const LoopStmt*>(s), f, out);
    case Stmt::K::Do:
        return exec_do(static_cast<const DoStmt*>(s), f, out);
    case Stmt::K::For:
        return exec_for(static_cast<const ForStmt*>(s), f, out);
    case Stmt::K::Break: {
        const auto* b = static_cast<const BreakStmt*>(s);
        // The value waits in f.carry while the flow passes through the enclosing blocks; loop_end
        // picks it up. A return value waits in the same field, and run_top takes it from there.
        f.carry = b->value ? eval(b->value.get(), f) : Value();
        return Flow::Break;
    }
    case Stmt::K::Continue: {
        const auto* c = static_cast<const ContinueStmt*>(s);
        // The value is evaluated for its effects only. The loop goes on and the result is dropped.
        if (c->value) {
            (void)eval(c->value.get(), f);
        }
        return Flow::Continue;
    }
    case Stmt::K::Return: {
        const auto* r = static_cast<const ReturnStmt*>(s);
        f.carry = r->value ? eval(r->value.get(), f) : Value();
        return Flow::Return;
    }
    case Stmt::K::Throw: {
        const auto* t = static_cast<const ThrowStmt*>(s);
        // A bare `throw` inside a handler passes on the caught error with its own kind, message
        // and position. Outside a handler it throws ().
        if (!t->value && f.caught != nullptr) {
            throw ScriptError{*f.caught};
        }
        Value v = t->value ? eval(t->value.get(), f) : Value();
        // The text is made before the value is moved into the error. Throwing "x" gives the
        // message "Runtime error: x", while the error also carries the value itself for the
        // handler's variable.
        std::string text = v.to_string();
        Error err{ErrorKind::Thrown, text.empty() ? "Runtime error" : "Runtime error: " + text, s->pos.line, s->pos.col,
                  std::move(v)};
        throw ScriptError{std::move(err)};
    }
    case Stmt::K::Try:
        return exec_try(static_cast<const TryStmt*>(s), f, out);
    case Stmt::K::Import: {
        const Flow flow = exec_import(static_cast<const ImportStmt*>(s), f);
        if (out != nullptr) {
            *out = Value();
        }
        return flow;
    }
    }
    return Flow::Normal;
}

// Adds the host's scope when the frame can see it: 3 variables in the script and 4 in the scope
// make 7, which is too many under a maximum of 6. The error is placed at m_pos, which the caller
// must have set.
void Interp::check_variables(std::uint32_t scope_size, const Frame& f) const {
    const std::size_t total = scope_size + (f.sees_scope ? m_scope.size() : 0);
    if (total > m_engine.limits.max_variables) {
        raise(ErrorKind::TooManyVariables,
              "Too many variables: a scope may hold " + std::to_string(m_engine.limits.max_variables));
    }
}

void Interp::too_many_parameters(Pos pos) const {
    raise_at(ErrorKind::TooManyVariables,
             "Too many variables: a scope may hold " + std::to_string(m_engine.limits.max_variables), pos);
}

Flow Interp::exec_let(const LetStmt* s, Frame& f, Value* out) {
    if (m_limit_variables) {
        // check_variables reports its error at m_pos. It runs before the initial value is
        // evaluated, so a declaration over the limit has no side effects.
        m_pos = s->pos;
        check_variables(s->scope_size, f);
    }
    Value v = s->init ? eval(s->init.get(), f) : Value();
    if (m_check_data) {
        check_data(v);
    }
    // Counted once the initial value is there and has passed its checks. A declaration that fails
    // or is left half way is not counted, and run_top relies on this when it decides which
    // variables to keep.
    if (s->top_level && f.declared != nullptr) {
        ++*f.declared;
        // Constants are noted for run_top's own frame only, which is recognised by the counter it
        // uses. The copy has to be made before `v` is moved into its slot.
        if (s->constant && f.declared == &m_top_declared) {
            m_globals.emplace_back(s->name, v);
        }
    }
    // Replaces the whole slot instead of using store(): a declaration that runs again makes a new
    // variable, and a closure from the previous round keeps the old cell.
    f.slots[s->slot] = std::move(v);
    if (out != nullptr) {
        *out = Value();
    }
    return Flow::Normal;
}

namespace {

// Meant for the six comparison operators only: whatever is not listed is taken as >=. test() makes
// sure of that before it calls this.
bool compare_ints(Op op, std::int64_t x, std::int64_t y) {
    switch (op) {
    case Op::Eq:
        return x == y;
    case Op::Ne:
        return x != y;
    case Op::Lt:
        return x < y;
    case Op::Le:
        return x <= y;
    case Op::Gt:
        return x > y;
    default:
        return x >= y;
    }
}

}  // namespace

bool Interp::test(const Expr* e, Frame& f) {
    // Comparing a variable with a constant or another variable, the usual
    // condition: no values are built.
    if (e->kind == Expr::K::Binary) {
        const auto* b = static_cast<const BinaryExpr*>(e);
        const Expr* le = b->lhs.get();
        const Expr* re = b->rhs.get();
        // The range test relies on the comparison operators standing next to each other in Op,
        // with Eq first and Ge last. An operator added between them would end up in compare_ints.
        if (b->op >= Op::Eq && b->op <= Op::Ge && le->kind == Expr::K::Local &&
            (re->kind == Expr::K::Const || re->kind == Expr::K::Local)) {
            // The comparison and its left operand; simple() counts the right one.
            tick();
            tick();
            // Both operands are used by reference. A variable or a constant runs no script code
            // when read, so neither reference can go stale before the comparison.
            const Value& l = flat(f.slots[static_cast<const LocalExpr*>(le)->slot]);
            const Value& r = simple(re, f);
            if (l.raw_type() == Type::Int && r.raw_type() == Type::Int) [[likely]] {
                return compare_ints(b->op, l.raw_int(), r.raw_int());
            }
            return test_values(b, l, r);
        }
    }
    return test_general(e, f);
}

// With x = 5, `x == ()` is false and `x != ()` is true without asking binary. When both sides are
// (), or the left one is a timestamp, binary decides.
bool Interp::test_values(const BinaryExpr* b, const Value& l, const Value& r) {
    // () and any other value (`rec == ()`) are simply not equal, as binary has it.
    if ((b->op == Op::Eq || b->op == Op::Ne) && (l.raw_type() == Type::Unit) != (r.raw_type() == Type::Unit) &&
        l.raw_type() != Type::Timestamp) {
        return b->op == Op::Ne;
    }
    return condition(binary(b->op, l, r, b->pos), b->pos);
}

bool Interp::test_general(const Expr* e, Frame& f) {
    const Value v = eval(e, f);
    return condition(v, e->pos);
}

Flow Interp::exec_if(const IfStmt* s, Frame& f, Value* out) {
    const Stmt* branch = test(s->cond.get(), f) ? s->then_branch.get() : s->else_branch.get();
    if (branch != nullptr) {
        // A branch's block is no statement of its own: its statements count.
        return branch->kind == Stmt::K::Block ? exec_body(static_cast<const BlockStmt*>(branch), f, out)
                                              : exec(branch, f, out);
    }
    // Neither branch ran: the condition was false and there is no else.
    if (out != nullptr) {
        *out = Value();
    }
    return Flow::Normal;
}

Flow Interp::exec_case(const Stmt* body, Frame& f, Value* out) {
    // A case's expression is no statement: it counts as the expression it is.
    if (body->kind == Stmt::K::Expr) {
        Value v = eval(static_cast<const ExprStmt*>(body)->expr.get(), f);
        if (out != nullptr) {
            *out = std::move(v);
        }
        return Flow::Normal;
    }
    return exec(body, f, out);
}

Flow Interp::exec_switch(const SwitchStmt* s, Frame& f, Value* out) {
    const Value subject = eval(s->subject.get(), f);
    // The first member tells whether the case ran at all. A case whose condition fails counts as
    // not matched, and the search goes on: in `1 if a => x, 1 => y` the second case is used when
    // `a` is false.
    auto run_body = [&](std::size_t body) -> std::pair<bool, Flow> {
        const ExprPtr& cond = s->conditions[body];
        if (cond && !test(cond.get(), f)) {
            return {false, Flow::Normal};
        }
        return {true, exec_case(s->bodies[body].get(), f, out)};
    };
    // Literal cases first, in order (a later duplicate is the fallback when an
    // earlier one's condition fails), then ranges in order: an integer falls in
    // a range case, a range value matches the range case written as it is.
    for (const SwitchCase& c : s->cases) {
        // A case refers to its body by index, and conditions and bodies are stored in parallel
        // under that index.
        if (!c.is_range && c.value == subject) {
            const auto [ran, flow] = run_body(c.body);
            if (ran) {
                return flow;
            }
        }
    }
    if (subject.raw_type() == Type::Int || subject.raw_type() == Type::Range) {
        for (const SwitchCase& c : s->cases) {
            if (!c.is_range) {
                continue;
            }
            bool hit = false;
            if (subject.raw_type() == Type::Int) {
                const std::int64_t x = subject.raw_int();
                // An integer is looked for inside the range: 5 falls in `0..=5` but not in `0..5`.
                hit = x >= c.start && (c.inclusive ? x <= c.end : x < c.end);
            } else {
                // A range as the subject is compared bound by bound, flags included, and not
                // tested for containment: `1..3` does not match the case `0..10`.
                const RangeObj* r = range_obj(subject);
                hit = r->start == c.start && r->end == c.end && r->inclusive == c.inclusive &&
                      r->open_start == c.open_start && r->open_end == c.open_end;
            }
            if (hit) {
                const auto [ran, flow] = run_body(c.body);
                if (ran) {
                    return flow;
                }
            }
        }
    }
    // Reached also when cases matched but none of their conditions held.
    if (s->default_body) {
        return exec_case(s->default_body.get(), f, out);
    }
    if (out != nullptr) {
        *out = Value();
    }
    return Flow::Normal;
}

namespace {

// The value a loop gives when it ends: the break value, else ().
Flow loop_end(Flow flow, Frame& f, Value* out) {
    // A return belongs to the function around the loop, so its value must stay in f.carry. For any
    // other end the loop is finished: the break value is moved out, and clearing f.carry keeps it
    // from showing up later.
    if (flow == Flow::Return) {
        return flow;
    }
    if (out != nullptr) {
        *out = flow == Flow::Break ? std::move(f.carry) : Value();
    }
    f.carry = Value();
    return Flow::Normal;
}

}  // namespace

Flow Interp::exec_while(const WhileStmt* s, Frame& f, Value* out) {
    Flow flow = Flow::Normal;
    while (test(s->cond.get(), f)) {
        tick();
        if (loop_body(s->body.get(), f, flow)) {
            break;
        }
        // loop_body gives false when the loop should go on, which includes a `continue`. The reset
        // keeps that flow from outliving its iteration, so that a loop ended by its condition
        // reports a normal end.
        flow = Flow::Normal;
    }
    return loop_end(flow, f, out);
}

Flow Interp::exec_loop(const LoopStmt* s, Frame& f, Value* out) {
    Flow flow = Flow::Normal;
    while (true) {
        // Counted per round, so that even `loop {}` with an empty body uses up operations and runs
        // into the limit.
        tick();
        if (loop_body(s->body.get(), f, flow)) {
            break;
        }
    }
    return loop_end(flow, f, out);
}

Flow Interp::exec_do(const DoStmt* s, Frame& f, Value* out) {
    Flow flow = Flow::Normal;
    while (true) {
        tick();
        if (loop_body(s->body.get(), f, flow)) {
            break;
        }
        flow = Flow::Normal;
        // `do ... while c` has `until` false and ends when the test gives false; `do ... until c`
        // has it true and ends when the test gives true. The condition is tested after a
        // `continue` as well.
        if (test(s->cond.get(), f) == s->until) {
            break;
        }
    }
    return loop_end(flow, f, out);
}

Flow Interp::exec_for(const ForStmt* s, Frame& f, Value* out) {
    const Value it = eval(s->iterable.get(), f);
    if (m_limit_variables) {
        m_pos = s->pos;
        check_variables(s->scope_size, f);
    }
    // The loop variable (and counter) is one variable for all iterations of this
    // run of the loop, shared by the closures that capture it, and a new one for
    // each run: its slots start empty and are emptied again however the loop
    // ends, so that no later loop stores into a cell an earlier closure holds.
    struct LoopVariables {
        Value* var;
        Value* counter;
        LoopVariables(Value* v, Value* c) : var(v), counter(c) { clear(); }
        ~LoopVariables() { clear(); }
        LoopVariables(const LoopVariables&) = delete;
        LoopVariables& operator=(const LoopVariables&) = delete;
        void clear() noexcept {
            var->reset();
            if (counter != nullptr) {
                counter->reset();
            }
        }
    } variables(&f.slots[s->var_slot], s->has_counter ? &f.slots[s->counter_slot] : nullptr);
    Flow flow = Flow::Normal;
    std::int64_t counter = 0;
    // Runs one iteration with the loop variable set; true when the loop ends.
    auto step = [&](Value item) {
        tick();
        Value& var = f.slots[s->var_slot];
        // The slot is empty in the first round, so the first item goes through store(). Later
        // integers are written in place. If the body captured the variable, the slot holds a cell
        // and is no longer of type Int, so store() writes into the cell and the closure sees the
        // new item.
        if (var.raw_type() == Type::Int && item.raw_type() == Type::Int) {
            var.set_int(item.raw_int());
        } else {
            store(var, std::move(item));
        }
        if (s->has_counter) {
            store(f.slots[s->counter_slot], Value(counter));
        }
        ++counter;
        if (loop_body(s->body.get(), f, flow)) {
            return true;
        }
        flow = Flow::Normal;
        return false;
    };
    // The same for an integer, set in place.
    auto step_int = [&](std::int64_t i) {
        tick();
        Value& var = f.slots[s->var_slot];
        if (var.raw_type() == Type::Int) {
            var.set_int(i);
        } else {
            store(var, Value(i));
        }
        if (s->has_counter) {
            store(f.slots[s->counter_slot], Value(counter));
        }
        ++counter;
        if (loop_body(s->body.get(), f, flow)) {
            return true;
        }
        flow = Flow::Normal;
        return false;
    };
    switch (it.raw_type()) {
    case Type::Range: {
        const RangeObj* r = range_obj(it);
        // Empty ranges have to be sorted out here, since the loop below runs its body before it
        // tests for the end. This also makes `end - 1` sound: an exclusive range that gets past
        // this line has an end above its start.
        if (r->start > r->end || (r->start == r->end && !r->inclusive)) {
            break;
        }
        // Testing for the last value instead of a bound beyond it means that `i` is not increased
        // past it, so a range up to the largest integer ends without overflow. `2..5` has 4 as its
        // last value and runs for 2, 3 and 4.
        const std::int64_t last = r->inclusive ? r->end : r->end - 1;
        for (std::int64_t i = r->start;; ++i) {
            if (step_int(i) || i == last) {
                break;
            }
        }
        break;
    }
    case Type::Array: {
        const ArrObj* a = arr_obj(it);  // `it` keeps it alive; changes copy it first
        for (std::size_t i = 0; i < a->items.size(); ++i) {
            if (step(flat(a->items[i]))) {
                break;
            }
        }
        break;
    }
    case Type::String: {
        // The view points into the text held by `it`, which lives as long as the loop. decode_utf8
        // moves `i` to the next character, so the loop does not step itself.
        const std::string_view text = str_view(it);
        std::size_t i = 0;
        while (i < text.size()) {
            if (step(Value::from_char(decode_utf8(text, i)))) {
                break;
            }
        }
        break;
    }
    case Type::Iterator: {
        const IterObj* iter = iter_obj(it);
        if (iter->kind == IterObj::Kind::StepInt) {
            std::int64_t i = iter->from;
            // The end is excluded in both directions: from 10 to 0 in steps of -3 gives 10, 7, 4
            // and 1.
            while (iter->step > 0 ? i < iter->to : i > iter->to) {
                if (step(Value(i))) {
                    break;
                }
                // A next value that does not fit an integer would lie beyond any end, so the loop
                // is over.
                if (__builtin_add_overflow(i, iter->step, &i)) {
                    break;
                }
            }
        } else if (iter->kind == IterObj::Kind::StepFloat) {
            // The step is added again and again, so rounding errors add up. From 0.0 to 1.0 by
            // 0.25 gives 0.0, 0.25, 0.5 and 0.75.
            for (double x = iter->ffrom; iter->fstep > 0 ? x < iter->fto : x > iter->fto; x += iter->fstep) {
                if (step(Value(x))) {
                    break;
                }
            }
        } else if (iter->kind == IterObj::Kind::Bits) {
            for (std::int64_t k = 0; k < iter->count; ++k) {
                // Gives bools from the lowest requested bit upwards: for the integer 6, from 0
                // with a count of 3, false, true, true. `from + count` must not exceed the width
                // of `bits`, since a larger shift is undefined.
                if (step(Value(((iter->bits >> (iter->from + k)) & 1U) != 0))) {
                    break;
                }
            }
        } else {
            const std::string_view text = str_view(iter->text);
            // The start is given in characters and has to be turned into a byte offset once. After
            // that decode_utf8 moves on by itself. The loop stops at the count or at the end of
            // the text, whichever comes first.
            std::size_t i = byte_offset(text, static_cast<std::size_t>(iter->from));
            for (std::int64_t k = 0; k < iter->count && i < text.size(); ++k) {
                if (step(Value::from_char(decode_utf8(text, i)))) {
                    break;
                }
            }
        }
        break;
    }
    case Type::Blob: {
        const BlobObj* b = blob_obj(it);  // `it` keeps it alive; changes copy it first
        for (std::size_t i = 0; i < b->bytes.size(); ++i) {
            if (step(Value(static_cast<std::int64_t>(b->bytes[i])))) {
                break;
            }
        }
        break;
    }
    default:
        raise_at(ErrorKind::TypeMismatch,
                 "For loop needs an iterable value (range, array or string), not " +
                     std::string(type_name_of(it.raw_type())),
                 s->iterable->pos);
    }
    return loop_end(flow, f, out);
}

Flow Interp::exec_try(const TryStmt* s, Frame& f, Value* out) {
    // Other exceptions, such as ControlTransfer or std::bad_alloc, are no script errors and pass
    // through to run_top or to the engine.
    try {
        return exec(s->body.get(), f, out);
    } catch (const ScriptError& e) {
        // Limits, and syntax errors (of text run by eval), cannot be caught.
        if (is_limit(e.error.kind) || e.error.kind == ErrorKind::Syntax) {
            throw;
        }
        // f.caught points to this copy while the handler runs, so it has to live in this block
        // until the handler has ended.
        const Error caught = e.error;
        if (s->has_var && m_limit_variables) {
            m_pos = s->pos;
            check_variables(s->scope_size, f);
        }
        // After `throw 42` the variable is 42 itself. For an error raised by the interpreter it is
        // a map with the message, the line and the position.
        if (s->has_var) {
            if (caught.kind == ErrorKind::Thrown) {
                f.slots[s->var_slot] = caught.thrown;
            } else {
                Map info;
                info.insert_or_assign("message", make_string(caught.message));
                info.insert_or_assign("line", Value(static_cast<std::int64_t>(caught.line)));
                info.insert_or_assign("position", Value(static_cast<std::int64_t>(caught.position)));
                f.slots[s->var_slot] = make_map(std::move(info));
            }
        }
        // Handlers can be nested. With the outer error put back however the inner handler ends, a
        // bare `throw` after an inner try passes on the outer error again.
        const Error* outer = f.caught;
        f.caught = &caught;
        struct Restore {
            Frame& f;
            const Error* outer;
            ~Restore() { f.caught = outer; }
        } restore{f, outer};
        return exec(s->handler.get(), f, out);
    }
}

Flow Interp::exec_assign(const AssignStmt* s, Frame& f) {
    const Expr* target = s->target.get();
    // A plain variable: the common case, without walking a path.
    if (target->kind == Expr::K::Local) {
        // operand() either leaves a computed value in `holder` or refers to a value that already
        // lives elsewhere. Comparing addresses further down tells the two apart.
        Value holder;
        const Value& r = operand(s->value.get(), f, holder);
        // Taken after the right side was evaluated, because that may run code which changes this
        // very variable.
        Value& slot = flat(f.slots[static_cast<const LocalExpr*>(target)->slot]);
        // Counters: integer += and -= in place.
        if (s->compound && slot.raw_type() == Type::Int && r.raw_type() == Type::Int &&
            (s->op == Op::Add || s->op == Op::Sub)) {
            std::int64_t z = 0;
            const bool overflow = s->op == Op::Add ? __builtin_add_overflow(slot.raw_int(), r.raw_int(), &z)
                                                   : __builtin_sub_overflow(slot.raw_int(), r.raw_int(), &z);
            // An overflow changes nothing here and falls through to assign_into, which computes it
            // again and raises the error with its text.
            if (!overflow) {
                slot.set_int(z);
                return Flow::Normal;
            }
        }
        // Only a value in `holder` may be moved. In `x = y` the reference leads to y's own value,
        // and moving that would empty y, so it is copied.
        assign_into(slot, s, &r == &holder ? std::move(holder) : Value(r));
        if (m_check_data) {
            check_data(slot);
        }
        return Flow::Normal;
    }
    // On every path the right side comes first and the indexes after it: in `a[f()] = g()`, g runs
    // before f.
    Value rhs = eval(s->value.get(), f);
    // One property of a variable (`rec.count += 1`, `this.total = n`), or one
    // element of a variable's map or array (`records[key] = r`): no path to walk,
    // and a map remembers where the property was last found.
    if (target->kind == Expr::K::Prop) {
        const auto* pe = static_cast<const PropExpr*>(target);
        const Expr::K base = pe->base->kind;
        if (!pe->elvis && base != Expr::K::Index && base != Expr::K::Prop) {
            assign_one(s, root_ref(pe->base.get(), f, true), Value(), pe, std::move(rhs));
            return Flow::Normal;
        }
    } else if (target->kind == Expr::K::Index) {
        const auto* ie = static_cast<const IndexExpr*>(target);
        const Expr::K base = ie->base->kind;
        if (!ie->elvis && base != Expr::K::Index && base != Expr::K::Prop) {
            // The key is evaluated before the root is looked up, so that no script code runs while
            // a pointer into a variable is held.
            Value key = eval(ie->index.get(), f);
            Value* root = root_ref(ie->base.get(), f, true);
            // Other roots, such as integers, strings and blobs, have no element to point at. They
            // go to assign_chain, which rebuilds or patches the value.
            if (root->raw_type() == Type::Map || root->raw_type() == Type::Array) {
                assign_one(s, root, key, ie, std::move(rhs));
                return Flow::Normal;
            }
            const Expr* chain[1] = {ie};
            return assign_chain(s, root, chain, &key, 1, std::move(rhs));
        }
    }
    // Collect the path from the root out, evaluating the indexes first.
    std::size_t links = 0;
    const Expr* e = place_root(target, links);
    Buffer<const Expr*, 8> chain(links);
    // The walk goes from the outer end inwards, so the path is filled from the back. For
    // `a.b[2].c` there are 3 links: `.c` goes to chain[2], `[2]` to chain[1] and `.b` to chain[0].
    std::size_t k = links;
    for (const Expr* x = target; x != e;) {
        chain[--k] = x;
        x = x->kind == Expr::K::Index ? static_cast<const IndexExpr*>(x)->base.get()
                                      : static_cast<const PropExpr*>(x)->base.get();
    }
    Buffer<Value, 8> keys(links);
    // Indexes are evaluated from left to right, before root_ref hands out a pointer. Entries for
    // properties stay empty, because their name comes from the expression.
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (chain[i]->kind == Expr::K::Index) {
            keys[i] = eval(static_cast<const IndexExpr*>(chain[i])->index.get(), f);
        }
    }
    return assign_chain(s, root_ref(e, f, true), chain.data(), keys.data(), links, std::move(rhs));
}

// Assigns at the end of the path `chain` (its indexes' keys evaluated) from root.
Flow Interp::assign_chain(const AssignStmt* s, Value* root, const Expr* const* chain, Value* keys, std::size_t links,
                          Value rhs) {
    // At the start of round i, `p` points to the value that link i is applied to; after the last
    // step_ref it points to the place to assign.
    Value* p = root;
    // Only the size checks read the path's sizes.
    Buffer<PathSizes, 8> path(m_check_data ? links : 0);
    // Stays empty when the replaced element is a container or when one of the special cases below
    // ends the walk. Sizes are then measured again instead of adjusted.
    std::optional<DataSizes> replaced;
    bool assigned = false;
    for (std::size_t i = 0; i < links; ++i) {
        const bool is_index = chain[i]->kind == Expr::K::Index;
        static const std::string no_prop;
        const std::string& prop = is_index ? no_prop : static_cast<const PropExpr*>(chain[i])->name;
        const bool last = i + 1 == links;
        // `?[` or `?.` on (): nothing is assigned (nothing was changed yet).
        if (flat(*p).raw_type() == Type::Unit && (is_index ? static_cast<const IndexExpr*>(chain[i])->elvis
                                                           : static_cast<const PropExpr*>(chain[i])->elvis)) {
            return Flow::Normal;
        }
        // A bit or a range of bits of an integer, a byte of a BLOB.
        if (last && is_index && (flat(*p).raw_type() == Type::Int || flat(*p).raw_type() == Type::Blob)) {
            Value& scalar = flat(*p);
            const Value& key = flat(keys[i]);
            if (scalar.raw_type() == Type::Int) {
                const Value current = bit_field(scalar.raw_int(), key, chain[i]->pos);
                const Value updated = s->compound ? binary(s->op, current, rhs, s->pos) : rhs;
                scalar.set_int(set_bit_field(scalar.raw_int(), key, flat(updated), s->pos));
                // Leaving here keeps `assigned` false, so after the loop the root is checked
                // without applying a difference. The blob and string cases below do the same.
                break;
            }
            if (key.raw_type() != Type::Int) {
                raise_at(ErrorKind::TypeMismatch, "BLOB index must be an integer", chain[i]->pos);
            }
            const auto count = static_cast<std::int64_t>(blob_obj(scalar)->bytes.size());
            // Negative indexes count from the end: in a blob of 4 bytes -1 becomes 3, while -5
            // becomes -1 and is out of bounds. The message shows the index as the script gave it.
            const std::int64_t idx = key.raw_int() < 0 ? key.raw_int() + count : key.raw_int();
            if (idx < 0 || idx >= count) {
                raise_at(ErrorKind::IndexOutOfBounds,
                         "BLOB index " + std::to_string(key.raw_int()) + " out of bounds: only " +
                             std::to_string(count) + " bytes in BLOB",
                         chain[i]->pos);
            }
            auto& bytes = blob_mut(scalar);
            const Value current(static_cast<std::int64_t>(bytes[static_cast<std::size_t>(idx)]));
            const Value updated = s->compound ? binary(s->op, current, rhs, s->pos) : rhs;
            if (flat(updated).raw_type() != Type::Int) {
                raise_at(ErrorKind::TypeMismatch, "A byte of a BLOB can only be set to an integer", s->pos);
            }
            // Only the lowest 8 bits count.
            bytes[static_cast<std::size_t>(idx)] = static_cast<std::uint8_t>(flat(updated).raw_int() & 0xFF);
            break;
        }
        // A range of characters of a string is replaced by a text.
        if (last && is_index && flat(*p).raw_type() == Type::String && flat(keys[i]).raw_type() == Type::Range) {
            Value& str = flat(*p);
            const std::string_view text = str_view(str);
            const lib::Span sp = lib::index_span_of_range(*range_obj(flat(keys[i])), char_count(str));
            // The span is in characters, the text in bytes. For "héllo" and the characters 1 up to
            // 3, `from` is 1; the two characters after it take 3 bytes, so `to` is 4 and "él" is
            // replaced.
            const std::size_t from = byte_offset(text, static_cast<std::size_t>(sp.begin));
            const std::size_t to = from + byte_offset(text.substr(from), static_cast<std::size_t>(sp.end - sp.begin));
            const Value current = make_string(std::string(text.substr(from, to - from)));
            const Value updated = s->compound ? binary(s->op, current, rhs, s->pos) : rhs;
            const Value& u = flat(updated);
            if (u.raw_type() != Type::String && u.raw_type() != Type::Char) {
                raise_at(ErrorKind::TypeMismatch, "A range of a string can only be set to a string or a char", s->pos);
            }
            // The new text is put together separately, because `text` is a view into the string
            // that is about to be replaced.
            std::string next(text.substr(0, from));
            if (u.raw_type() == Type::Char) {
                append_utf8(next, u.raw_char());
            } else {
                next += str_view(u);
            }
            next += text.substr(to);
            // Checked before the assignment, so a text that is too long leaves the old string in
            // place.
            check_string_size(next.size());
            str = make_string(std::move(next));
            break;
        }
        // A character of a string is replaced by building a new string.
        if (last && is_index && flat(*p).raw_type() == Type::String) {
            Value& str = flat(*p);
            const Value& key = flat(keys[i]);
            if (key.raw_type() != Type::Int) {
                raise_at(ErrorKind::TypeMismatch, "String index must be an integer", chain[i]->pos);
            }
            const std::int64_t count = char_count(str);
            std::int64_t idx = key.raw_int();
            if (idx < 0) {
                idx += count;
            }
            if (idx < 0 || idx >= count) {
                raise_at(ErrorKind::IndexOutOfBounds,
                         "String index " + std::to_string(key.raw_int()) + " out of bounds: only " +
                             std::to_string(count) + " characters in string",
                         chain[i]->pos);
            }
            const std::string_view text = str_view(str);
            const std::size_t off = byte_offset(text, static_cast<std::size_t>(idx));
            std::size_t end = off;
            // decode_utf8 moves `end` past the character, so the bytes from `off` up to `end` are
            // the ones replaced. The new character may take more or fewer bytes: putting 'é' in
            // place of 'e' makes the text one byte longer.
            const Value current = Value::from_char(decode_utf8(text, end));
            const Value updated = s->compound ? binary(s->op, current, rhs, s->pos) : rhs;
            if (flat(updated).raw_type() != Type::Char) {
                raise_at(ErrorKind::TypeMismatch, "A string character can only be set to a char", s->pos);
            }
            std::string next(text.substr(0, off));
            append_utf8(next, flat(updated).raw_char());
            next += text.substr(end);
            str = make_string(std::move(next));
            break;
        }
        // What the containers on the path knew of their sizes before the walk
        // forgets it (see below).
        if (m_check_data) {
            path[i] = remembered_sizes(p);
        }
        // From here on `p` points into the container it came from, so that container must not
        // change its layout before the assignment is done.
        p = step_ref(p, keys[i], is_index, prop, last, chain[i]->pos);
        if (last) {
            if (m_check_data) {
                // The old element has to be measured now, since assign_into overwrites it.
                replaced = sizes_if_scalar(flat(*p));
            }
            assign_into(*p, s, std::move(rhs));
            assigned = true;
        }
    }
    // The target has no index or property, so the root itself is assigned.
    if (links == 0) {
        assign_into(*p, s, std::move(rhs));
    }
    if (m_check_data) {
        // An element that held no container, replaced: the containers on the path
        // learn the difference instead of counting themselves again (which made
        // element-by-element changes of a large array quadratic).
        if (assigned && replaced) {
            update_path_sizes(path.data(), links, *replaced, flat(*p));
        }
        // The root is tested, not the element, because the limits may apply to totals over
        // everything nested in it.
        check_data(*root);
    }
    return Flow::Normal;
}

// `root.prop = rhs` or `root[key] = rhs` (or op=), as assign_chain does it for a
// path of one link.
void Interp::assign_one(const AssignStmt* s, Value* root, const Value& key, const Expr* link, Value rhs) {
    PathSizes sizes;
    if (m_check_data) {
        // Has to be read before map_mut or step_ref, since making the container writable may drop
        // the sizes it remembers.
        sizes = remembered_sizes(root);
    }
    Value* p = nullptr;
    static const std::string no_prop;
    const bool is_index = link->kind == Expr::K::Index;
    const PropExpr* pe = is_index ? nullptr : static_cast<const PropExpr*>(link);
    if (pe != nullptr && root->raw_type() == Type::Map) {
        // The map is made writable before a pointer into it is taken; the other order could leave
        // the pointer in a map that is still shared. For the same reason the const_cast below
        // writes to a map obtained for changing.
        Map& m = map_mut(*root);
        p = const_cast<Value*>(std::as_const(m).get(pe->name, pe->read_hint));
    }
    // The quick lookup does not apply to indexes and arrays, and finds nothing for a property that
    // is not there yet. step_ref handles those.
    if (p == nullptr) {
        p = step_ref(root, key, is_index, pe != nullptr ? pe->name : no_prop, true, link->pos);
    }
    std::optional<DataSizes> replaced;
    if (m_check_data) {
        replaced = sizes_if_scalar(flat(*p));
    }
    assign_into(*p, s, std::move(rhs));
    if (m_check_data) {
        if (replaced) {
            update_path_sizes(&sizes, 1, *replaced, flat(*p));
        }
        check_data(*root);
    }
}

// Notes the slot and not the object in it, because copy on write may put another object there
// during the assignment. The number of entries lets update_path_sizes see whether a key was added.
PathSizes Interp::remembered_sizes(Value* slot) noexcept {
    PathSizes out;
    out.slot = slot;
    const Value& c = flat(*slot);
    if (c.raw_type() == Type::Array) {
        out.known = arr_obj(c)->sized;
        out.sizes = arr_obj(c)->sizes;
        out.entries = arr_obj(c)->items.size();
    } else if (c.raw_type() == Type::Map) {
        out.known = map_obj(c)->sized;
        out.sizes = map_obj(c)->sizes;
        out.entries = map_obj(c)->items.size();
    }
    return out;
}

// Gives nothing for arrays, maps and blobs, whose removal could change totals and maxima that a
// simple difference does not cover. Of the other values only strings weigh anything: "abc" adds 3
// to `strings`, 7 adds nothing.
std::optional<DataSizes> Interp::sizes_if_scalar(const Value& v) noexcept {
    if (v.raw_type() == Type::Array || v.raw_type() == Type::Map || v.raw_type() == Type::Blob) {
        return std::nullopt;
    }
    DataSizes sizes;
    if (v.raw_type() == Type::String) {
        sizes.strings = str_view(v).size();
    }
    return sizes;
}

// Adjusts the remembered sizes along the path after one element was replaced, at a cost that
// depends on the path and the new element, not on the containers' length. Replacing "abc" by
// "hello" adds 2 to `strings` in each container on the path.
void Interp::update_path_sizes(const PathSizes* path, std::size_t links, const DataSizes& old_item,
                               const Value& new_item) {
    for (std::size_t i = 0; i < links; ++i) {
        // If one container did not know its sizes, a difference has nothing to be added to. All of
        // them are then left for data_sizes to count.
        if (!path[i].known) {
            return;
        }
    }
    const DataSizes added = data_sizes(new_item);
    // The largest array or map below can only be kept up by taking maxima: when
    // the element's shrank, the containers count themselves again.
    if (added.largest_array < old_item.largest_array || added.largest_map < old_item.largest_map) {
        return;
    }
    // What changed below each container, from the innermost one out.
    auto arrays = static_cast<std::int64_t>(added.arrays) - static_cast<std::int64_t>(old_item.arrays);
    // The differences are signed because the new element may weigh less: replacing "abcd" by "x"
    // gives -3 for `strings`.
    auto maps = static_cast<std::int64_t>(added.maps) - static_cast<std::int64_t>(old_item.maps);
    auto strings = static_cast<std::int64_t>(added.strings) - static_cast<std::int64_t>(old_item.strings);
    std::size_t largest_array = added.largest_array;
    std::size_t largest_map = added.largest_map;
    // Goes from the innermost container outwards, since each outer one includes what changed in
    // those below it.
    for (std::size_t k = links; k-- > 0;) {
        const PathSizes& ps = path[k];
        Value& c = flat(*ps.slot);
        DataSizes s = ps.sizes;
        if (c.raw_type() == Type::Map) {
            // The innermost map may have gained the key assigned to.
            const std::size_t now = map_obj(c)->items.size();
            if (k + 1 == links && now > ps.entries) {
                // Not reset for the next round: if the innermost map went from 2 entries to 3, the
                // containers around it hold one more map entry as well.
                maps += 1;
            }
            largest_map = std::max(largest_map, now);
        } else if (c.raw_type() != Type::Array) {
            return;
        }
        s.arrays = static_cast<std::size_t>(static_cast<std::int64_t>(s.arrays) + arrays);
        s.maps = static_cast<std::size_t>(static_cast<std::int64_t>(s.maps) + maps);
        s.strings = static_cast<std::size_t>(static_cast<std::int64_t>(s.strings) + strings);
        s.largest_array = std::max(s.largest_array, largest_array);
        s.largest_map = std::max(s.largest_map, largest_map);
        // Hands the maxima on to the next container out, whose largest array or map is at least as
        // large as that of anything inside it.
        largest_array = s.largest_array;
        largest_map = s.largest_map;
        if (c.raw_type() == Type::Map) {
            map_obj(c)->sizes = s;
            // Marks the sizes as known again, so that the check_data call that follows can use
            // them instead of walking the items.
            map_obj(c)->sized = true;
        } else {
            arr_obj(c)->sizes = s;
            arr_obj(c)->sized = true;
        }
    }
}

// Walks inwards until something is neither an index nor a property: for `a.b[2]` it gives `a` and
// 2 links. The count lets the caller size its buffers before it collects the path. What `links`
// held before does not matter.
const Expr* place_root(const Expr* e, std::size_t& links) noexcept {
    links = 0;
    while (e->kind == Expr::K::Index || e->kind == Expr::K::Prop) {
        ++links;
        e = e->kind == Expr::K::Index ? static_cast<const IndexExpr*>(e)->base.get()
                                      : static_cast<const PropExpr*>(e)->base.get();
    }
    return e;
}

// `target = rhs`, or `target op= rhs` done in place where the operator builds on
// the target (strings, arrays, maps).
void Interp::assign_into(Value& slot, const AssignStmt* s, Value rhs) {
    // A captured variable is changed inside its cell and the slot keeps the cell, so closures see
    // the new value.
    Value& target = flat(slot);
    if (!s->compound) {
        target = std::move(rhs);
        return;
    }
    const Value& r = flat(rhs);
    if (s->op == Op::Add) {
        switch (target.raw_type()) {
        case Type::Int:
            if (r.raw_type() == Type::Int) {
                std::int64_t result = 0;
                // The result goes to a separate variable, so the target still has its old value
                // when the overflow is reported.
                if (__builtin_add_overflow(target.raw_int(), r.raw_int(), &result)) {
                    raise_at(
                        ErrorKind::Arithmetic,
                        "Addition overflow: " + std::to_string(target.raw_int()) + " + " + std::to_string(r.raw_int()),
                        s->pos);
                }
                target.set_int(result);
                return;
            }
            // An integer plus something other than an integer is left to binary at the end, and
            // the variable takes on the type of its result.
            break;
        case Type::String: {
            // Appending copies what it adds, and the whole text when it is shared.
            charge_bytes((str_obj(target)->refs != 1 ? str_view(target).size() : 0) +
                         (r.raw_type() == Type::String ? str_view(r).size() : 0));
            if (r.raw_type() == Type::Blob) {
                target = binary(Op::Add, target, r, s->pos);
                return;
            }
            if (r.raw_type() == Type::String) {
                const std::string_view add = str_view(r);
                check_string_size(str_view(target).size() + add.size());
                // In `s += s` both sides are the same object. The text is copied first, so that it
                // is not read through a view while the string is being changed.
                if (r.object() == target.object()) {
                    std::string copy(add);
                    std::string& text = string_mut(target);
                    reserve_more(str_obj(target), copy.size());
                    text += copy;
                } else {
                    std::string& text = string_mut(target);
                    // string_mut comes before the reserve, because it may give the target an
                    // object of its own, and the room has to be reserved in that one.
                    reserve_more(str_obj(target), add.size());
                    text += add;
                }
            } else if (m_check_data || t_memory != nullptr) {
                // Its text first, so that its growth is held to the limits and
                // counted in the memory budget before the string takes it.
                std::string add;
                append_display(add, r);
                if (m_check_data) {
                    check_string_size(str_view(target).size() + add.size());
                }
                std::string& text = string_mut(target);
                reserve_more(str_obj(target), add.size());
                text += add;
            } else {
                // With neither size limits nor a memory budget nothing has to be known beforehand,
                // so the text is written straight into the string.
                append_display(string_mut(target), r);
            }
            return;
        }
        case Type::Array: {
            // An array on the right is joined item by item, anything else becomes one new item:
            // [1] += [2, 3] gives [1, 2, 3] and [1] += 4 gives [1, 4].
            if (r.raw_type() == Type::Array) {
                append_items(target, r);
            } else {
                push_item(target, Value(r));
            }
            return;
        }
        case Type::Blob:
            if (r.raw_type() == Type::Int || r.raw_type() == Type::Blob) {
                // A copy of the bytes, so that `b += b` does not insert from the vector it is
                // growing. An integer adds one byte, its lowest 8 bits: 300 adds 44.
                const std::vector<std::uint8_t> more =
                    r.raw_type() == Type::Blob
                        ? blob_obj(r)->bytes
                        : std::vector<std::uint8_t>{static_cast<std::uint8_t>(r.raw_int() & 0xFF)};
                check_array_size(blob_obj(target)->bytes.size() + more.size());
                auto& bytes = blob_grow(target, blob_obj(target)->bytes.size() + more.size());
                bytes.insert(bytes.end(), more.begin(), more.end());
                return;
            }
            break;
        case Type::Map:
            if (r.raw_type() == Type::Map) {
                // The copy keeps the source steady while the target changes, even in `m += m`.
                // Keys that both maps have take the value from the right side.
                const Map items = map_obj(r)->items;
                Map& m = map_mut(target);
                items.each([&](const std::string& k, const Value& v) { m.insert_or_assign(k, v); });
                return;
            }
            break;
        default:
            break;
        }
    }
    if (s->op == Op::Sub && target.raw_type() == Type::Int && r.raw_type() == Type::Int) {
        std::int64_t result = 0;
        if (__builtin_sub_overflow(target.raw_int(), r.raw_int(), &result)) {
            raise_at(ErrorKind::Arithmetic,
                     "Subtraction overflow: " + std::to_string(target.raw_int()) + " - " + std::to_string(r.raw_int()),
                     s->pos);
        }
        target.set_int(result);
        return;
    }
    // The result is complete before it replaces the target, so an error in binary leaves the
    // variable as it was.
    target = binary(s->op, target, r, s->pos);
}

}  // namespace rhai::detail
