// The evaluator: walks the compiled tree of one script for one run. A run is the
// top-level statements, or a call_fn (the top level again, then one function).
//
// Inside, script errors travel as C++ exceptions (ScriptError), which cost nothing
// until one is thrown; break, continue and return travel as return codes, except
// when they leave an expression (`let x = if c { return 1 } else { 2 };`), where a
// ControlTransfer exception carries them to the enclosing loop or function.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ast.hpp"
#include "native_stack.hpp"
#include "natives.hpp"
#include "objects.hpp"
#include "rhai/engine.hpp"

namespace rhai::detail {

// A fixed number of items, kept inline when there are few. Only the items asked
// for are made (an assignment's path buffers are set up at every assignment).
template <class T, std::size_t N>
class Buffer {
public:
    explicit Buffer(std::size_t count) : m_count(count) {
        if (count > N) {
            m_heap.resize(count);
        } else {
            std::uninitialized_value_construct_n(inline_items(), count);
        }
    }
    ~Buffer() {
        if (m_count <= N) {
            std::destroy_n(inline_items(), m_count);
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    T* data() noexcept { return m_count > N ? m_heap.data() : inline_items(); }
    T& operator[](std::size_t i) noexcept { return data()[i]; }
    [[nodiscard]] std::size_t size() const noexcept { return m_count; }

private:
    T* inline_items() noexcept { return std::launder(reinterpret_cast<T*>(m_inline)); }

    std::size_t m_count;
    alignas(T) unsigned char m_inline[sizeof(T) * N];
    std::vector<T> m_heap;
};

// The indexes and properties after the variable (or `this`) that a place
// expression starts from, outermost first.
const Expr* place_root(const Expr* e, std::size_t& links) noexcept;

struct ScriptError {
    Error error;
};

// A container on the path of an assignment, with what it knew of its sizes
// before the walk to the element.
struct PathSizes {
    Value* slot = nullptr;
    bool known = false;
    DataSizes sizes;
    std::size_t entries = 0;
};

enum class Flow : std::uint8_t { Normal, Break, Continue, Return };

struct ControlTransfer {
    Flow flow;
};

// Thrown by `?.` and `?[` on (), caught where their chain starts.
struct ShortCircuit {};

// Frame slots live in chunks that never move, so a pointer to a variable stays
// valid while the frame lives, whatever the calls it makes.
class SlotStack {
public:
    Value* push(std::size_t count) {
        if (static_cast<std::size_t>(m_end - m_top) >= count) {
            Value* p = m_top;
            m_top += count;
            return p;
        }
        return push_chunk(count);
    }
    void pop(std::size_t count) noexcept {
        Value* p = m_top - count;
        for (Value* q = p; q != m_top; ++q) {
            q->reset();
        }
        m_top = p;
        if (m_top == m_begin && m_current > 0) {
            pop_chunk();
        }
    }

private:
    Value* push_chunk(std::size_t count);
    void pop_chunk() noexcept;

    struct Chunk {
        std::unique_ptr<Value[]> data;
        std::size_t capacity = 0;
        Value* saved_top = nullptr;
    };
    std::vector<Chunk> m_chunks;
    std::size_t m_current = 0;
    Value* m_begin = nullptr;
    Value* m_top = nullptr;
    Value* m_end = nullptr;
};

struct Frame {
    Value* slots = nullptr;
    Value* this_ptr = nullptr;
    // The host's scope is visible: the top level, and a function entered by call_fn.
    bool sees_scope = false;
    // The value of break and return.
    Value carry;
    // The error being handled by the innermost catch block (for `throw;`).
    const Error* caught = nullptr;
    // A function called with `!` runs in its caller's scope: names that are none
    // of its own are the caller's variables visible at the call site, or the
    // caller's own free names.
    Frame* parent = nullptr;
    const CallExpr* site = nullptr;
    // Variables that eval declared in this frame, newest last.
    std::unique_ptr<std::vector<Scope::Entry>> dynamic;
    // Counts the declarations of a program's outermost block that have run.
    std::size_t* declared = nullptr;
};

class Interp {
public:
    Interp(EngineState& engine, std::shared_ptr<const Program> program, Scope& scope);
    // The imports this run made at its outermost block (a module's sub-modules).
    [[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<const Module>>> global_imports() const;

    // Runs the top level. With keep_variables the variables it declares at its
    // outermost level go into the scope afterwards.
    Value run_top(bool keep_variables);
    // Calls a public script function as the host's entry (it sees the scope).
    Value call_entry(std::string_view name, std::vector<Value>& args);

    // --- for the standard library -------------------------------------------------------

    // Fails the run with an error at the current call's position.
    [[noreturn]] void raise(ErrorKind kind, std::string message) const;
    [[noreturn]] void raise_at(ErrorKind kind, std::string message, Pos pos) const;
    // Calls a function pointer (or a function named by a string) with arguments.
    Value call_value(const Value& callable, Value* args, std::size_t count, Value* this_ptr = nullptr);
    // Number of parameters the callable expects beyond what it has curried, or -1
    // when that is not known (natives).
    [[nodiscard]] int callable_arity(const Value& callable) const;

    [[nodiscard]] const Limits& limits() const noexcept { return m_engine.limits; }
    [[nodiscard]] bool checks_data() const noexcept { return m_check_data; }
    // Raises DataTooLarge when a value (with what it nests) passes the limits.
    void check_data(const Value& v) const {
        if (!m_check_data || !v.is_object()) {
            return;
        }
        if (v.raw_type() == Type::Array && arr_obj(v)->sized) {
            check_sizes(arr_obj(v)->sizes);
            return;
        }
        if (v.raw_type() == Type::Map && map_obj(v)->sized) {
            check_sizes(map_obj(v)->sizes);
            return;
        }
        check_object_data(v);
    }
    void check_string_size(std::size_t bytes) const {
        if (bytes > m_max_string) {
            string_too_large();
        }
    }
    void check_array_size(std::size_t count) const {
        if (count > m_max_array) {
            array_too_large();
        }
    }
    void check_map_size(std::size_t count) const {
        if (count > m_max_map) {
            map_too_large();
        }
    }
    void tick() {
        if (--m_budget < 0) {
            operations_spent();
        }
    }
    // Several operations counted at once, where nothing happens between them.
    void ticks(std::int64_t n) {
        m_budget -= n;
        if (m_budget < 0) {
            operations_spent();
        }
    }
    // What a native's work on that many bytes counts: one operation per 64
    // (on top of its call's), so that the operation limit bounds time however
    // large the data.
    void charge_bytes(std::size_t bytes) {
        if (bytes >= 64) {
            ticks(static_cast<std::int64_t>(std::min<std::size_t>(bytes / 64, INT64_MAX / 2)));
        }
    }
    // The same for the values a native reads through, or a new value it built.
    void charge_scan(Value** argv, std::size_t count);
    void charge_built(const Value& v);

    // Blocks the thread for that many seconds (nothing for none or less), within
    // the run's sleep limit.
    void sleep(double seconds);

    void print(std::string_view text) const;
    void debug(std::string_view text) const;

    [[nodiscard]] const Program& program() const noexcept { return *m_program; }

    // Operators, shared with the library (`+` on strings, sort comparisons).
    Value binary(Op op, const Value& a, const Value& b, Pos pos);
    // The script's == on two values.
    // Script equality (==), arrays and maps element by element. Nesting beyond
    // k_max_compare_depth is a stack overflow rather than a crash.
    bool equals(const Value& a, const Value& b, Pos pos, int depth = 0);
    static constexpr int k_max_compare_depth = 512;
    // Operations between two looks at the clock in a run whose time is bounded.
    static constexpr std::int64_t k_clock_slice = 1024;
    bool contains(const Value& haystack, const Value& needle, Pos pos);

private:
    // One level of the evaluator's recursion (an expression that evaluates others,
    // a block): the tree as it really nests, call levels and eval texts included,
    // is held to one nesting budget, and the native stack left is checked, so that
    // no script can exhaust the thread's stack.
    class Nest {
    public:
        Nest(Interp& in, Pos pos) : m_in(in) {
            if (++in.m_nest > in.m_max_nest || stack_exhausted(in.m_stack_floor)) {
                --in.m_nest;
                in.raise_at(ErrorKind::StackOverflow, "Stack overflow", pos);
            }
        }
        ~Nest() { --m_in.m_nest; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;

    private:
        Interp& m_in;
    };

    // Evaluates an expression. The most frequent kinds are dispatched here, in
    // line; the rest go through eval_other.
    Value eval(const Expr* e, Frame& f) {
        tick();
        return eval_node(e, f);
    }
    // The same, its own operation counted already.
    Value eval_node(const Expr* e, Frame& f) {
        switch (e->kind) {
        case Expr::K::Const:
            return static_cast<const ConstExpr*>(e)->value;
        case Expr::K::Local:
            return flat(f.slots[static_cast<const LocalExpr*>(e)->slot]);
        case Expr::K::Binary:
            // Takes its nesting level itself, when it needs one.
            return eval_binary(static_cast<const BinaryExpr*>(e), f);
        case Expr::K::Prop:
            // A property of a variable evaluates nothing further: no nesting level.
            if (static_cast<const PropExpr*>(e)->base->kind == Expr::K::Local) {
                return eval_prop(static_cast<const PropExpr*>(e), f);
            }
            break;
        default:
            break;
        }
        const Nest nest(*this, e->pos);
        switch (e->kind) {
        case Expr::K::Call:
            return dispatch_call(static_cast<const CallExpr*>(e), f);
        case Expr::K::Method:
            return eval_method(static_cast<const MethodExpr*>(e), f);
        default:
            return eval_other(e, f);
        }
    }
    Value eval_other(const Expr* e, Frame& f);
    // The same as eval, with calls (`fib(n - 1) + fib(n - 2)`) made from here.
    [[gnu::always_inline]] Value eval_operand(const Expr* e, Frame& f) {
        if (e->kind == Expr::K::Call) {
            tick();
            const Nest nest(*this, e->pos);
            return dispatch_call(static_cast<const CallExpr*>(e), f);
        }
        return eval(e, f);
    }
    // The value of e, read in place for constants and variables (which count as
    // the operation they are).
    const Value& operand(const Expr* e, Frame& f, Value& holder) {
        switch (e->kind) {
        case Expr::K::Const:
            tick();
            return static_cast<const ConstExpr*>(e)->value;
        case Expr::K::Local:
            tick();
            return flat(f.slots[static_cast<const LocalExpr*>(e)->slot]);
        default:
            holder = eval(e, f);
            return holder;
        }
    }
    static bool is_simple(const Expr* e) noexcept { return e->kind == Expr::K::Const || e->kind == Expr::K::Local; }
    // A constant's or a variable's value in place (e must be one of them); reading
    // it counts as one operation.
    const Value& simple(const Expr* e, Frame& f) {
        tick();
        return e->kind == Expr::K::Const ? static_cast<const ConstExpr*>(e)->value
                                         : flat(f.slots[static_cast<const LocalExpr*>(e)->slot]);
    }
    // A binary operator on evaluated operands; integers take the short way.
    Value arithmetic(const BinaryExpr* b, const Value& l, const Value& r) {
        if (l.raw_type() == Type::Int && r.raw_type() == Type::Int) {
            const std::int64_t x = l.raw_int();
            const std::int64_t y = r.raw_int();
            std::int64_t z = 0;
            switch (b->op) {
            case Op::Add:
                if (!__builtin_add_overflow(x, y, &z)) {
                    return Value(z);
                }
                break;
            case Op::Sub:
                if (!__builtin_sub_overflow(x, y, &z)) {
                    return Value(z);
                }
                break;
            case Op::Mul:
                if (!__builtin_mul_overflow(x, y, &z)) {
                    return Value(z);
                }
                break;
            case Op::Mod:
                if (y > 0) {
                    return Value(x % y);
                }
                break;
            case Op::Lt:
                return Value(x < y);
            case Op::Le:
                return Value(x <= y);
            case Op::Gt:
                return Value(x > y);
            case Op::Ge:
                return Value(x >= y);
            case Op::Eq:
                return Value(x == y);
            case Op::Ne:
                return Value(x != y);
            default:
                break;
            }
        }
        return binary(b->op, l, r, b->pos);
    }
    Flow exec(const Stmt* s, Frame& f, Value* out);
    Flow exec_block(const BlockStmt* b, Frame& f, Value* out);
    Flow exec_block_imports(const BlockStmt* b, Frame& f, Value* out);
    Flow exec_block_body(const BlockStmt* b, Frame& f, Value* out);
    // A block, without the block machinery when it is one statement and declares
    // nothing.
    [[gnu::always_inline]] Flow exec_body(const BlockStmt* b, Frame& f, Value* out) {
        if (b->stmts.size() == 1 && b->first_slot == b->end_slot && !b->evals) {
            const Stmt* s = b->stmts.front().get();
            if (s->kind == Stmt::K::Expr) {
                // The statement and its expression.
                ticks(2);
                if (out != nullptr) {
                    *out = eval_node(static_cast<const ExprStmt*>(s)->expr.get(), f);
                } else {
                    (void)eval_node(static_cast<const ExprStmt*>(s)->expr.get(), f);
                }
                return Flow::Normal;
            }
            if (s->kind == Stmt::K::Assign && out == nullptr) {
                tick();
                return exec_assign(static_cast<const AssignStmt*>(s), f);
            }
            if (s->kind == Stmt::K::If) {
                tick();
                return exec_if(static_cast<const IfStmt*>(s), f, out);
            }
            return exec(s, f, out);
        }
        return b->imports || b->evals ? exec_block(b, f, out) : exec_block_body(b, f, out);
    }

    Value eval_unary(const UnaryExpr* u, Frame& f);
    [[gnu::noinline]] Value eval_binary(const BinaryExpr* b, Frame& f);
    static bool joins_in_place(const BinaryExpr* b, const Value& l, const Value& r) noexcept {
        return b->op == Op::Add && l.raw_type() == Type::String && r.raw_type() == Type::String &&
               l.object()->refs == 1 && l.object() != r.object();
    }
    Value join_in_place(Value& l, const Value& r);
    Value eval_index(const IndexExpr* x, Frame& f);
    Value eval_prop(const PropExpr* p, Frame& f);
    Value eval_interp(const InterpExpr* e, Frame& f);
    Value eval_array(const ArrayExpr* e, Frame& f);
    Value eval_map(const MapExpr* e, Frame& f);
    Value eval_global(const GlobalExpr* g);
    Value eval_stmt_expr(const StmtExpr* e, Frame& f);
    Value eval_open_range(const RangeExpr* e, Frame& f);
    // An integer's bits as a bit-field: a bit (bool) or a range of bits (int).
    Value bit_field(std::int64_t x, const Value& key, Pos pos) const;
    std::int64_t set_bit_field(std::int64_t x, const Value& key, const Value& value, Pos pos) const;
    Value make_closure(const ClosureExpr* c, Frame& f);

    Value eval_call(const CallExpr* c, Frame& f);
    // A call whose script function was linked, the kind met most in scripts that
    // call their own functions, on its own short path.
    Value eval_script_call(const CallExpr* c, Frame& f);
    [[gnu::always_inline]] Value dispatch_call(const CallExpr* c, Frame& f) {
        if (c->script != nullptr && c->special == Special::None && c->modules.empty()) {
            return eval_script_call(c, f);
        }
        return eval_call(c, f);
    }
    Value eval_special(const CallExpr* c, Frame& f);
    Value eval_text(const CallExpr* c, Frame& f, std::string_view text);
    Value run_text(const CallExpr* c, Frame& f, std::string_view text);
    static constexpr std::size_t k_max_eval_links = 16;
    // The usual cases, a native method of a variable or of a map property reached
    // from one (`list.push(x)`, `state.items.push(x)`), take a short way.
    Value eval_method(const MethodExpr* m, Frame& f) {
        using W = MethodExpr::Way;
        switch (m->way) {
        case W::Local0:
            return method_of_local<0>(m, f);
        case W::Local1:
            return method_of_local<1>(m, f);
        case W::Local2:
            return method_of_local<2>(m, f);
        case W::Local3:
            return method_of_local<3>(m, f);
        case W::Path0:
            return method_on_path<0>(m, f);
        case W::Path1:
            return method_on_path<1>(m, f);
        case W::Path2:
            return method_on_path<2>(m, f);
        case W::Path3:
            return method_on_path<3>(m, f);
        case W::Script:
            return script_method_of_local(m, f);
        default:
            return eval_method_general(m, f, nullptr);
        }
    }
    // An argument of a script function: constants, variables and operators on
    // them worked out here, without a call, the rest evaluated.
    [[gnu::always_inline]] Value script_argument(const Expr* e, Frame& f) {
        if (e->kind == Expr::K::Binary) {
            const auto* b = static_cast<const BinaryExpr*>(e);
            if (b->op <= Op::Ge && is_simple(b->lhs.get()) && is_simple(b->rhs.get())) {
                tick();
                const Value& l = simple(b->lhs.get(), f);
                return arithmetic(b, l, simple(b->rhs.get(), f));
            }
        }
        return argument(e, f);
    }
    // An argument: constants and variables read here, the rest evaluated.
    [[gnu::always_inline]] Value argument(const Expr* e, Frame& f) {
        if (e->kind == Expr::K::Local) {
            tick();
            return flat(f.slots[static_cast<const LocalExpr*>(e)->slot]);
        }
        if (e->kind == Expr::K::Const) {
            tick();
            return static_cast<const ConstExpr*>(e)->value;
        }
        return eval(e, f);
    }
    // The arguments of a method call, evaluated in order.
    template <std::size_t... I>
    std::array<Value, sizeof...(I)> method_args(const MethodExpr* m, Frame& f, std::index_sequence<I...>) {
        return {argument(m->args[I].get(), f)...};
    }
    // The same, for N arguments.
    template <std::size_t N>
    Value method_of_local(const MethodExpr* m, Frame& f);
    template <std::size_t N>
    Value method_on_path(const MethodExpr* m, Frame& f);
    void push_in_place(Value& array, Value& item);
    // `given`: the arguments, already evaluated (the receiver is then a
    // variable with properties, which need no evaluation before them).
    Value eval_method_general(const MethodExpr* m, Frame& f, Value* given);
    Value script_method_of_local(const MethodExpr* m, Frame& f);
    void check_data_race(const MethodExpr* m, Frame& f, const FnObj* fn) const;
    Value* read_path(const Expr* root, const Expr* const* chain, const Value* keys, std::size_t links, Frame& f);
    Value eval_method_special(const MethodExpr* m, Frame& f, Value* receiver, Value* args, std::size_t count);
    Value call_native(const NativeEntry* entry, Value** argv, std::size_t count, Pos pos) {
        m_pos = pos;
        if (entry->scans) {
            charge_scan(argv, count);
        }
        Value result;
        if (entry->builtin != nullptr) {
            result = entry->builtin(*this, argv);
        } else {
            result = call_host(entry, argv, count, pos);
            // The host's functions may block (fetches): the run's time counts them.
            check_clock();
        }
        // Held by nothing else: built by the native (not one it handed back).
        if (result.is_object() && result.object()->refs == 1) {
            charge_built(result);
        }
        check_data(result);
        return result;
    }
    Value call_host(const NativeEntry* entry, Value** argv, std::size_t count, Pos pos);
    // `caller` and `site` are set for calls written with `!`, which run in the
    // caller's scope.
    Value call_script(const FnDef* def, Value* args, std::size_t count, Value* this_ptr, bool sees_scope, Pos pos,
                      Frame* caller = nullptr, const CallExpr* site = nullptr);
    Value call_fnptr(const FnObj* fn, Value* args, std::size_t count, Value* this_ptr, Pos pos, Frame* caller = nullptr,
                     const CallExpr* site = nullptr);
    // What the call site remembers when the argument kinds are those it saw.
    const NativeEntry* find_native(std::string_view name, Value** argv, std::size_t count, CallCache* cache) const {
        if (cache != nullptr && cache->entry != nullptr && count <= 15) {
            std::uint64_t sig = count;
            for (std::size_t i = 0; i < count; ++i) {
                sig = (sig << 4) | static_cast<std::uint64_t>(flat(*argv[i]).raw_type());
            }
            sig |= std::uint64_t{1} << 63;
            if (cache->signature == sig && cache->generation == ((m_engine.id << 40) ^ m_engine.natives.generation())) {
                return cache->entry;
            }
        }
        return find_native_uncached(name, argv, count, cache);
    }
    const NativeEntry* find_native_uncached(std::string_view name, Value** argv, std::size_t count,
                                            CallCache* cache) const;
    // The same for a method call's receiver (already read through its cell) and
    // its evaluated arguments (which are never cells: one would only miss the
    // cache).
    template <std::size_t N>
    const NativeEntry* method_native(const MethodExpr* m, Value** argv) const {
        const CallCache& cache = m->cache;
        if (cache.entry != nullptr) {
            std::uint64_t sig = N + 1;
            for (std::size_t i = 0; i <= N; ++i) {
                sig = (sig << 4) | static_cast<std::uint64_t>(argv[i]->raw_type());
            }
            sig |= std::uint64_t{1} << 63;
            if (cache.signature == sig && cache.generation == ((m_engine.id << 40) ^ m_engine.natives.generation())) {
                return cache.entry;
            }
        }
        return find_native_uncached(m->name, argv, N + 1, &m->cache);
    }
    [[noreturn]] void function_not_found(std::string_view name, Value** argv, std::size_t count, Pos pos) const;

    // Storage of a variable, `this`, or an element reached from them.
    Value* root_ref(const Expr* e, Frame& f, bool for_write);
    Value* scope_ref(const ScopeVarExpr* v, Frame& f, bool for_write);
    // A captured name of the host's scope; VariableNotFound when it did not exist
    // where the closure was made.
    Value* captured_ref(const LocalExpr* e, Frame& f) const;
    // A variable by name as seen from a frame (not its own locals): the caller's
    // scope for `!` calls, else the host's scope where the frame sees it; null
    // when there is none. `constant` tells whether it is a constant.
    // A name's variable: for one that may be a local hidden by eval's, that of eval
    // first.
    Value* scope_var(const ScopeVarExpr* v, Frame& f, bool& constant);
    Value* find_var(std::string_view name, Frame& f, bool& constant);
    Value* step_ref(Value* base, const Value& key, bool is_index, const std::string& prop, bool create, Pos pos);

    Flow exec_let(const LetStmt* s, Frame& f, Value* out);
    // Fails the run when a scope of this size passes the variables limit.
    void check_variables(std::uint32_t scope_size, const Frame& f) const;
    // A call's parameters are the first variables of its scope.
    void check_parameters(const FnDef* def, Pos pos) const {
        if (m_limit_variables && def->param_count > m_engine.limits.max_variables) {
            too_many_parameters(pos);
        }
    }
    [[noreturn]] void too_many_parameters(Pos pos) const;
    Flow exec_assign(const AssignStmt* s, Frame& f);
    static PathSizes remembered_sizes(Value* slot) noexcept;
    static std::optional<DataSizes> sizes_if_scalar(const Value& v) noexcept;
    // The sizes of an element that holds nothing or remembers them; false when
    // they are not known without counting.
    static bool remembered_item_sizes(const Value& item, DataSizes& out) noexcept {
        switch (item.raw_type()) {
        case Type::Array:
            out = arr_obj(item)->sizes;
            return arr_obj(item)->sized;
        case Type::Map:
            out = map_obj(item)->sizes;
            return map_obj(item)->sized;
        case Type::Blob:
            return false;
        case Type::String:
            out = DataSizes{};
            out.strings = str_view(item).size();
            return true;
        default:
            out = DataSizes{};
            return true;
        }
    }
    // After a native changed the receiver at the end of a path of unshared maps,
    // which all knew their sizes, as the element did (`old_item`): each map
    // learns its new sizes.
    void learn_map_path_sizes(Value* const* path, std::size_t links, const DataSizes& old_item, const Value& item);
    // After the element at the end of the path changed from what `old_item` gives
    // to `new_item`: each container of the path learns its new sizes (when all
    // of them knew theirs).
    void update_path_sizes(const PathSizes* path, std::size_t links, const DataSizes& old_item, const Value& new_item);
    void assign_into(Value& target, const AssignStmt* s, Value rhs);
    void assign_one(const AssignStmt* s, Value* root, const Value& key, const Expr* link, Value rhs);
    Flow assign_chain(const AssignStmt* s, Value* root, const Expr* const* chain, Value* keys, std::size_t links,
                      Value rhs);
    Flow exec_if(const IfStmt* s, Frame& f, Value* out);
    Flow exec_switch(const SwitchStmt* s, Frame& f, Value* out);
    Flow exec_case(const Stmt* body, Frame& f, Value* out);
    Flow exec_while(const WhileStmt* s, Frame& f, Value* out);
    Flow exec_loop(const LoopStmt* s, Frame& f, Value* out);
    Flow exec_do(const DoStmt* s, Frame& f, Value* out);
    Flow exec_for(const ForStmt* s, Frame& f, Value* out);
    Flow exec_try(const TryStmt* s, Frame& f, Value* out);

    // Modules (modules.cpp).
    Flow exec_import(const ImportStmt* s, Frame& f);
    std::shared_ptr<const Module> load_module(std::string_view path, Pos pos);
    const Module* find_module(const std::vector<std::string>& path, Pos pos) const;
    Value eval_namespace(const NamespaceExpr* e);
    Value call_namespaced(const CallExpr* c, Frame& f);
    // A script function of the script or of the module whose function runs.
    const FnDef* find_script_fn(std::string_view name, std::size_t arity) const;
    // One loop iteration's body; true when the loop must end (flow in `flow`).
    [[gnu::always_inline]] bool loop_body(const Stmt* body, Frame& f, Flow& flow) {
        try {
            // Loop bodies are always blocks.
            flow = exec_body(static_cast<const BlockStmt*>(body), f, nullptr);
        } catch (const ControlTransfer& ct) {
            if (ct.flow == Flow::Return) {
                throw;
            }
            flow = ct.flow;
        }
        return flow == Flow::Break || flow == Flow::Return;
    }

    bool condition(const Value& v, Pos pos) const;
    // Evaluates a condition.
    bool test(const Expr* e, Frame& f);
    [[gnu::noinline]] bool test_values(const BinaryExpr* b, const Value& l, const Value& r);
    [[gnu::noinline]] bool test_general(const Expr* e, Frame& f);
    [[noreturn]] void too_many_operations() const;
    // The operations counted so far passed m_budget: takes the next slice of the
    // run's operations (and, when the run's time is bounded, looks at the clock)
    // or fails the run.
    void operations_spent();
    // Fails the run when its time is over.
    void check_clock() const;
    void check_object_data(const Value& root) const;
    void check_sizes(const DataSizes& s) const {
        const bool fits = m_sizes_per_container
                              ? s.largest_array <= m_max_array && s.largest_map <= m_max_map &&
                                    s.arrays + s.maps <= m_max_total && s.strings <= m_max_string
                              : s.arrays <= m_max_array && s.maps <= m_max_map && s.strings <= m_max_string;
        if (!fits) {
            sizes_too_large(s);
        }
    }
    // Raises the error of the first limit that sizes pass.
    [[noreturn]] void sizes_too_large(const DataSizes& s) const;
    [[noreturn]] void string_too_large() const;
    [[noreturn]] void array_too_large() const;
    [[noreturn]] void map_too_large() const;

    EngineState& m_engine;
    std::shared_ptr<const Program> m_program;
    Scope& m_scope;
    SlotStack m_stack;
    std::int64_t m_budget;
    // Operations of the run beyond m_budget: a run whose time is bounded counts
    // its operations in slices, and looks at the clock between them.
    std::int64_t m_reserve = 0;
    std::uint32_t m_depth = 0;
    std::uint32_t m_max_depth = 0;
    // Levels of the evaluator's recursion, within the budget of this thread's stack.
    std::uint32_t m_nest = 0;
    std::uint32_t m_max_nest = 0;
    std::uintptr_t m_stack_floor = 0;
    bool m_check_data = false;
    // The size limits, none being the largest size.
    bool m_sizes_per_container = false;
    std::size_t m_max_string = SIZE_MAX;
    std::size_t m_max_array = SIZE_MAX;
    std::size_t m_max_map = SIZE_MAX;
    std::size_t m_max_total = SIZE_MAX;
    bool m_limit_variables = false;
    double m_slept = 0;
    Pos m_pos;
    // Declarations of the top level's outermost block that have run.
    std::size_t m_top_declared = 0;
    // Constants declared at the top level's outermost block in this run.
    std::vector<std::pair<std::string, Value>> m_globals;

    // Modules imported and still in scope, newest last: seen where they were
    // imported at the same call level, and everywhere when imported at the
    // outermost block, within the same module.
    struct ImportEntry {
        std::string name;
        std::shared_ptr<const Module> module;
        std::uint32_t depth;
        bool global;
        const Module* context;
    };
    std::vector<ImportEntry> m_imports;
    // The module whose function runs (null for the script's own code).
    const Module* m_module = nullptr;
    // The key of the module whose top level this run evaluates ("" for a script).
    std::string m_loading;
    std::size_t m_modules_loaded = 0;
};

}  // namespace rhai::detail
